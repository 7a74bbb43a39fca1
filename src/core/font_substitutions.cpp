#include "core/font_substitutions.h"

#include <QFont>
#include <QString>

namespace qimu {

void register_font_substitutions() {
    // The interface names the Windows UI fonts; here they are served by the CJK faces that
    // the program installs with it.
    for (const char* family :
         {"Microsoft YaHei UI", "Microsoft YaHei", "微软雅黑", "SimHei", "黑体", "SimSun", "宋体"}) {
        QFont::insertSubstitutions(QString::fromUtf8(family),
                                   {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC")});
    }
    // The handwriting faces that free text asks for are drawn in the Kai face as well; boards keep
    // the Windows names so that they show the real face where it is installed.
    for (const char* family : {"KaiTi", "楷体", "STKaiti", "华文行楷", "STXingkai", "方正行楷", "行楷"}) {
        QFont::insertSubstitutions(QString::fromUtf8(family),
                                   {QStringLiteral("AR PL UKai CN"), QStringLiteral("AR PL UKai TW")});
    }
}

}  // namespace qimu
