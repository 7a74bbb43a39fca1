#pragma once

#include <QtGlobal>

#include "ai/services/commercial_client/auth_client.h"

namespace qimu::test {

// The CommercialNetworkError a call raises; the test ends at once when it raises none.
template <class Call>
CommercialNetworkError failure_of(Call&& call) {
    try {
        call();
    } catch (const CommercialNetworkError& e) {
        return e;
    }
    qFatal("expected a CommercialNetworkError");
}

}  // namespace qimu::test
