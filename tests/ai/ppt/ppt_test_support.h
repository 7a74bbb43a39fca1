#pragma once

#include <functional>

#include <QString>

#include "ai/ppt/ai_ppt_models.h"

namespace qimu::test {

// The message of the presentation error an action raises, or "<no error>".
inline QString ppt_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const PptError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace qimu::test
