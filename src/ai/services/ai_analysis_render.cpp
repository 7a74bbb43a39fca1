/*
 * Renders an AnalysisReport as one finished document, in plain text or Markdown. render()
 * normalises the requested format name and hands over to render_text() or render_markdown(), which
 * walk the report in the same section order, so a section added to one normally belongs at the
 * same place in the other. Both build a QStringList with one entry per output line and an empty
 * entry for a blank line; the group helpers append to that list and skip empty groups. finish()
 * then joins the lines, tidies the end and applies the demo wording.
 */
#include "ai/services/ai_analysis_provider.h"

#include "core/text.h"

namespace qimu {
namespace {

// Separator for lists shown inside a single line, such as materials or related images; longer
// lists become bullets through the group helpers.
const QString JOIN = QStringLiteral("、");

// Cuts after the later of the last slash and the last backslash, so Windows, Unix and mixed paths
// all work. For "a/b\c.png" the positions are 1 and 3, so the name starts at 4 and is "c.png".
// Without a separator both searches give -1 and mid(0) returns the whole string; a path that ends
// in a separator gives an empty name.
QString file_name_of(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// Falls back to the module title, so the value is blank only when both are empty.
QString type_label(const AnalysisReport& r) {
    return r.analysis_type().isEmpty() ? r.module_title() : r.analysis_type();
}

QString provider_label(const AnalysisReport& r) {
    return r.provider_display_name().isEmpty() ? r.provider_id() : r.provider_display_name();
}

// Both renderers call this only after checking that model_id() is not empty, so the fallback has
// text to show there.
QString model_label(const AnalysisReport& r) {
    return r.model_display_name().isEmpty() ? r.model_id() : r.model_display_name();
}

// An "image_count" entry in the metadata wins whenever the key exists, whatever its value; the
// number of case studies is only the substitute. find() and end() come from separate metadata()
// calls, so the comparison relies on both returning the same object.
QString image_count_text(const AnalysisReport& r) {
    auto it = r.metadata().find("image_count");
    if (it == r.metadata().end()) return QString::number(r.case_studies().size());
    return json_value_text(*it);
}

// Picks the first non-empty of title, domain and URL, so a source without a title can still be
// recognised.
QString source_title(const AnalysisGroundingSource& s) {
    if (!s.title().isEmpty()) return s.title();
    return s.domain().isEmpty() ? s.url() : s.domain();
}

// Turns each evidence entry into one string, in order, so that evidence can go through the same
// group helpers as the plain string lists.
QStringList evidence_texts(const AnalysisReport& r) {
    QStringList out;
    for (const auto& entry : r.evidence_items()) out.append(evidence_entry_text(entry));
    return out;
}

// Exact, case-sensitive match on the provider id. The notes in the renderers test is_mock() first,
// so this only decides the wording for reports that are not demos.
bool is_gateway(const AnalysisReport& r) { return r.provider_id() == QLatin1String("commercial-cloud"); }

// Gives the document exactly one trailing newline, however many blank lines the last section left.
// The lines {"a", "", " "} join to four characters, end moves from 4 back to 1, and the result is
// "a" plus a newline. An empty list gives just the newline. The trim is done by hand because
// QString::trimmed() would also strip the start of the text.
QString finish(const QStringList& lines, bool is_mock) {
    QString text = lines.join(QLatin1Char('\n'));
    qsizetype end = text.size();
    while (end > 0 && (text[end - 1] == QLatin1Char(' ') || text[end - 1] == QLatin1Char('\n') ||
                       text[end - 1] == QLatin1Char('\r') || text[end - 1] == QLatin1Char('\t'))) {
        --end;
    }
    text.truncate(end);
    text += QLatin1Char('\n');
    // Demo wording is stored as "Mock"; readers see it as a demonstration, user text included.
    if (is_mock) text.replace(QStringLiteral("Mock"), QStringLiteral("本地演示"));
    return text;
}

// Appends a label line and one bullet per value, or nothing at all for an empty list, so callers
// need no check of their own. Pass separated as true for a top-level group, which gets a blank
// line before its label, and false for a group that sits directly under a heading or item.
void text_group(QStringList& out, const QString& label, const QStringList& values, bool separated) {
    if (values.isEmpty()) return;
    if (separated) out.append(QString());
    out.append(label + QStringLiteral("："));
    for (const QString& v : values) out.append(QStringLiteral("- ") + v);
}

// Markdown counterpart of text_group(): same skipping of empty lists, but the label becomes a
// heading of the given level. The blank lines around heading and list keep them apart from
// neighbouring paragraphs; two groups in a row leave two blank lines, which Markdown treats as one
// break.
void markdown_group(QStringList& out, const QString& label, const QStringList& values, int level) {
    if (values.isEmpty()) return;
    out.append(QString());
    // Markdown has heading levels 1 to 6 only, so other values are pulled into that range: 0 gives
    // one '#', 9 gives six.
    out.append(QString(std::clamp(level, 1, 6), QLatin1Char('#')) + QLatin1Char(' ') + label);
    out.append(QString());
    for (const QString& v : values) out.append(QStringLiteral("- ") + v);
    out.append(QString());
}

}  // namespace

// Builds the plain text version. In the statements below + binds tighter than <<, so each chain of
// + is one output line and each << starts a new one; replacing one with the other changes the line
// breaks.
QString AnalysisReport::render_text() const {
    QStringList out;
    const QString heading = title();
    // The underline follows the title's length but is at least 8 characters: a length of 5 gives 8
    // signs, a length of 12 gives 12. code_point_length() is used because QString::size() counts
    // UTF-16 units, and a character outside the basic plane takes two of them.
    out << heading << QString(std::max<qsizetype>(8, code_point_length(heading)), QLatin1Char('='));
    out << mock_title() << disclaimer();
    out << QStringLiteral("分析类型：") + type_label(*this);
    out << QStringLiteral("Provider：") + provider_label(*this);
    if (!model_id().isEmpty()) {
        out << QStringLiteral("模型：") + model_label(*this) + QStringLiteral("（") + model_id() + QStringLiteral("）");
    }
    // begin() and end() come from separate scope() calls, so this loop relies on scope() returning
    // the same object each time. Keys are printed as they are stored, so they serve directly as
    // the visible labels.
    for (auto it = scope().begin(); it != scope().end(); ++it) {
        out << from_std(it.key()) + QStringLiteral("：") + json_value_text(it.value());
    }
    if (!generated_at().isEmpty()) out << QStringLiteral("生成时间：") + generated_at();
    out << QStringLiteral("输入图片数量：") + image_count_text(*this);
    out << QStringLiteral("运行方式：") + mock_status();

    const AnalysisBrandContext& b = brand_context();
    // This block is printed for every report, with empty values where the context has none; the
    // sections after it mostly appear only when they have content.
    out << QString() << QStringLiteral("统一品牌分析上下文");
    out << QStringLiteral("- 服务品牌：") + b.brand_name() << QStringLiteral("- 品牌定位：") + b.positioning()
        << QStringLiteral("- 目标人群：") + b.target_age() << QStringLiteral("- 主力价格带：") + b.price_band()
        << QStringLiteral("- 核心材料：") + b.core_materials().join(JOIN)
        << QStringLiteral("- 产品开发关注点：") + b.development_focus().join(JOIN)
        << QStringLiteral("- 命名风格：") + b.naming_style();

    // Written out by hand because this heading has no colon, which text_group() would add.
    if (!executive_summary().isEmpty()) {
        out << QString() << QStringLiteral("核心摘要");
        for (const QString& v : executive_summary()) out << QStringLiteral("- ") + v;
    }
    text_group(out, QStringLiteral("关键发现"), key_findings(), true);
    text_group(out, QStringLiteral("分析依据"), evidence_texts(*this), true);

    // The alignment may be absent, so it is tested before being dereferenced. Its heading appears
    // even if all five groups are empty, and the groups follow it without blank lines.
    if (brand_alignment()) {
        const AnalysisBrandAlignment& a = *brand_alignment();
        out << QString() << b.brand_name() + QStringLiteral(" 对位");
        text_group(out, QStringLiteral("它强在"), a.strengths(), false);
        text_group(out, QStringLiteral("差异机会"), a.difference_opportunities(), false);
        text_group(out, QStringLiteral("可借鉴"), a.borrowable(), false);
        text_group(out, QStringLiteral("不建议照搬"), a.avoid_copying(), false);
        text_group(out, QStringLiteral("可执行开发建议"), a.executable_actions(), false);
    }
    if (!scores().empty()) {
        // Demo status is tested before the provider, so a demo report is labelled as a demo
        // whatever its provider id. Any id other than the gateway's gets the Gemini wording. The
        // same choice is made for the scores and the palette in render_markdown(), so a new
        // provider affects all three places.
        const QString note = is_mock()           ? QStringLiteral("0～10，本地演示结构判断")
                             : is_gateway(*this) ? QStringLiteral("0～10，栖木商业 AI Gateway 证据判断")
                                                 : QStringLiteral("0～10，Gemini 证据判断");
        out << QString() << QStringLiteral("爆款潜力评分（") + note + QStringLiteral("）");
        for (const auto& s : scores()) {
            // The "/10" is fixed text: the score is printed as it is, with no scaling or clamping
            // to the range named in the note.
            out << QStringLiteral("- ") + s.name() + QStringLiteral("：") + QString::number(s.score()) +
                       QStringLiteral("/10｜依据：") + s.rationale();
        }
    }
    if (!priority_actions().empty()) {
        out << QString() << QStringLiteral("第二阶段｜企划落地优先级");
        for (const auto& a : priority_actions()) {
            out << QStringLiteral("- 【") + a.priority() + QStringLiteral("】") + a.direction() + QStringLiteral("：") +
                       a.action();
        }
    }
    if (!candidate_names().empty()) {
        out << QString() << QStringLiteral("候选命名");
        for (const auto& n : candidate_names())
            out << QStringLiteral("- ") + n.name() + QStringLiteral("：") + n.meaning();
    }
    if (!method_chain().empty()) {
        out << QString() << QStringLiteral("卖点方法链");
        // Each numbered list has its own counter starting at 1, advanced once per item by the
        // post-increment in the line below.
        int number = 1;
        for (const auto& step : method_chain()) {
            out << QString::number(number++) + QStringLiteral(". ") + step.label();
            for (const QString& line : step.content()) out << QStringLiteral("- ") + line;
        }
    }
    text_group(out, QStringLiteral("功能性声明验证"), claim_warnings(), true);

    if (!case_studies().empty()) {
        out << QString() << QStringLiteral("参考案例");
        int number = 1;
        for (const auto& c : case_studies()) {
            out << QString::number(number++) + QStringLiteral(". ") + c.title() + QStringLiteral("（") +
                       c.source_label() + QStringLiteral("）");
            // The file name is optional, and without this check an empty one would leave a label
            // with no value.
            if (!c.file_name().isEmpty()) out << QStringLiteral("- 文件名：") + c.file_name();
            text_group(out, QStringLiteral("观察信号"), c.observed_signals(), false);
            text_group(out, QStringLiteral("可借鉴点"), c.learnings(), false);
            text_group(out, QStringLiteral("案例边界"), c.limitations(), false);
        }
    }
    if (!color_palette().empty()) {
        out << QString() << QStringLiteral("示例色板（非官方色彩标准）");
        for (const auto& c : color_palette()) {
            // One colour takes three output lines; the two leading spaces mark the last two as
            // belonging to the bullet above.
            out << QStringLiteral("- ") + c.name + QStringLiteral("｜") + c.hex << QStringLiteral("  用途：") + c.usage
                << QStringLiteral("  搭配建议：") + c.pairing;
        }
    }
    if (!opportunity_matrix().empty()) {
        out << QString() << QStringLiteral("机会与风险矩阵");
        for (const auto& m : opportunity_matrix()) {
            out << QStringLiteral("- ") + m.name
                << QStringLiteral("  强度：") + m.strength + QStringLiteral("；机会：") + m.opportunity +
                       QStringLiteral("；风险：") + m.risk + QStringLiteral("；置信度：") + m.confidence
                << QStringLiteral("  行动：") + m.action;
        }
    }

    // Unlike the optional sections above, this heading is printed even when there are no sections
    // to list.
    out << QString() << QStringLiteral("深度分析章节");
    int number = 1;
    for (const auto& s : sections()) {
        out << QString() << QString::number(number++) + QStringLiteral(". ") + s.title();
        if (!s.summary().isEmpty()) out << s.summary();
        text_group(out, QStringLiteral("结论"), s.findings(), false);
        text_group(out, QStringLiteral("依据"), s.evidence(), false);
        text_group(out, QStringLiteral("案例"), s.examples(), false);
        text_group(out, QStringLiteral("开发建议"), s.recommendations(), false);
        text_group(out, QStringLiteral("风险"), s.risks(), false);
        // Confidence is printed for each section without a check, so an empty value leaves the
        // bare label.
        out << QStringLiteral("置信度：") + s.confidence();
        if (!s.related_images().isEmpty()) {
            QStringList names;
            // Only file names reach the report; the directory part of each image path is dropped.
            for (const QString& path : s.related_images()) names << file_name_of(path);
            out << QStringLiteral("关联图片：") + names.join(JOIN);
        }
    }

    // Top-level groups again, so each one is set off by a blank line and vanishes when its list is
    // empty.
    text_group(out, QStringLiteral("报告级开发建议"), design_recommendations(), true);
    text_group(out, QStringLiteral("概念开发方向"), concept_directions(), true);
    text_group(out, QStringLiteral("综合风险"), risks(), true);
    text_group(out, QStringLiteral("验证计划"), validation_plan(), true);
    text_group(out, QStringLiteral("局限与不确定性"), limitations(), true);
    text_group(out, QStringLiteral("Provider 警告"), warnings(), true);

    // Held in a local so that the emptiness test and the loop work on the same result of one call.
    const auto sources = grounding_sources();
    if (!sources.empty()) {
        out << QString() << QStringLiteral("参考来源");
        for (const auto& s : sources) {
            // The label may repeat a later column: with no title, a domain D and a URL U, the line
            // reads D｜D｜U.
            out << QStringLiteral("- ") + source_title(s) + QStringLiteral("｜") + s.domain() + QStringLiteral("｜") +
                       s.url();
            if (!s.cited_sections().isEmpty()) out << QStringLiteral("  引用关系：") + s.cited_sections().join(JOIN);
            if (!s.retrieved_at().isEmpty()) out << QStringLiteral("  检索时间：") + s.retrieved_at();
        }
    }
    return finish(out, is_mock());
}

// Builds the Markdown version from the same data and in the same order as render_text(). Heading
// levels express the nesting: 1 for the title, 2 for sections, 3 for numbered items and alignment
// groups, 4 for groups inside an item.
QString AnalysisReport::render_markdown() const {
    QStringList out;
    out << QStringLiteral("# ") + title() << QString();
    // The two spaces after the closing asterisks are a Markdown hard line break. Without them the
    // title and the disclaimer would flow into one line of the quote, so they must survive any
    // whitespace cleanup.
    out << QStringLiteral("> **") + mock_title() + QStringLiteral("**  ") << QStringLiteral("> ") + disclaimer()
        << QString();
    out << QStringLiteral("- **分析类型：** ") + type_label(*this);
    out << QStringLiteral("- **Provider：** ") + provider_label(*this);
    if (!model_id().isEmpty()) {
        // The id goes into a code span so that characters such as underscores are shown literally
        // and not read as emphasis.
        out << QStringLiteral("- **模型：** ") + model_label(*this) + QStringLiteral("（`") + model_id() +
                   QStringLiteral("`）");
    }
    for (auto it = scope().begin(); it != scope().end(); ++it) {
        out << QStringLiteral("- **") + from_std(it.key()) + QStringLiteral("：** ") + json_value_text(it.value());
    }
    if (!generated_at().isEmpty()) out << QStringLiteral("- **生成时间：** ") + generated_at();
    out << QStringLiteral("- **输入图片数量：** ") + image_count_text(*this);
    out << QStringLiteral("- **运行方式：** ") + mock_status();

    const AnalysisBrandContext& b = brand_context();
    out << QString() << QStringLiteral("## 统一品牌分析上下文") << QString();
    out << QStringLiteral("- **服务品牌：** ") + b.brand_name() << QStringLiteral("- **品牌定位：** ") + b.positioning()
        << QStringLiteral("- **目标人群：** ") + b.target_age()
        << QStringLiteral("- **主力价格带：** ") + b.price_band()
        << QStringLiteral("- **核心材料：** ") + b.core_materials().join(JOIN)
        << QStringLiteral("- **产品开发关注点：** ") + b.development_focus().join(JOIN)
        << QStringLiteral("- **命名风格：** ") + b.naming_style();

    if (!executive_summary().isEmpty()) {
        // The blank entry after the heading is added by hand here, as in the other sections that
        // do not use markdown_group().
        out << QString() << QStringLiteral("## 核心摘要") << QString();
        for (const QString& v : executive_summary()) out << QStringLiteral("- ") + v;
    }
    markdown_group(out, QStringLiteral("关键发现"), key_findings(), 2);
    markdown_group(out, QStringLiteral("分析依据"), evidence_texts(*this), 2);

    if (brand_alignment()) {
        const AnalysisBrandAlignment& a = *brand_alignment();
        out << QString() << QStringLiteral("## ") + b.brand_name() + QStringLiteral(" 对位") << QString();
        // Level 3 places these groups beneath the level 2 alignment heading written just above.
        markdown_group(out, QStringLiteral("它强在"), a.strengths(), 3);
        markdown_group(out, QStringLiteral("差异机会"), a.difference_opportunities(), 3);
        markdown_group(out, QStringLiteral("可借鉴"), a.borrowable(), 3);
        markdown_group(out, QStringLiteral("不建议照搬"), a.avoid_copying(), 3);
        markdown_group(out, QStringLiteral("可执行开发建议"), a.executable_actions(), 3);
    }
    if (!scores().empty()) {
        const QString note = is_mock() ? QStringLiteral("0～10 分；仅为本地演示结构判断。")
                             : is_gateway(*this) ? QStringLiteral("0～10 分；由栖木商业 AI Gateway 根据当前证据判断。")
                                                 : QStringLiteral("0～10 分；由 Gemini 根据当前证据判断。");
        // The note gets its own quote line under the heading, while the text version puts it in
        // brackets inside the heading.
        out << QString() << QStringLiteral("## 爆款潜力评分") << QString() << QStringLiteral("> ") + note << QString();
        for (const auto& s : scores()) {
            out << QStringLiteral("- **") + s.name() + QStringLiteral("：") + QString::number(s.score()) +
                       QStringLiteral("/10**｜依据：") + s.rationale();
        }
    }
    if (!priority_actions().empty()) {
        out << QString() << QStringLiteral("## 第二阶段｜企划落地优先级") << QString();
        for (const auto& a : priority_actions()) {
            out << QStringLiteral("- **【") + a.priority() + QStringLiteral("】") + a.direction() +
                       QStringLiteral("：** ") + a.action();
        }
    }
    if (!candidate_names().empty()) {
        out << QString() << QStringLiteral("## 候选命名") << QString();
        for (const auto& n : candidate_names()) {
            out << QStringLiteral("- **") + n.name() + QStringLiteral("：** ") + n.meaning();
        }
    }
    if (!method_chain().empty()) {
        out << QString() << QStringLiteral("## 卖点方法链") << QString();
        int number = 1;
        for (const auto& step : method_chain()) {
            // From the second step on, this heading directly follows the previous step's bullets.
            // That is valid, since a Markdown heading with '#' signs ends a list without needing a
            // blank line.
            out << QStringLiteral("### ") + QString::number(number++) + QStringLiteral(". ") + step.label()
                << QString();
            for (const QString& line : step.content()) out << QStringLiteral("- ") + line;
        }
    }
    markdown_group(out, QStringLiteral("功能性声明验证"), claim_warnings(), 2);

    if (!case_studies().empty()) {
        out << QString() << QStringLiteral("## 参考案例") << QString();
        int number = 1;
        for (const auto& c : case_studies()) {
            out << QStringLiteral("### ") + QString::number(number++) + QStringLiteral(". ") + c.title() << QString();
            out << QStringLiteral("- **案例类型：** ") + c.source_label();
            if (!c.file_name().isEmpty())
                out << QStringLiteral("- **文件名：** `") + c.file_name() + QStringLiteral("`");
            // Level 4 keeps these groups inside the numbered level 3 case heading.
            markdown_group(out, QStringLiteral("观察信号"), c.observed_signals(), 4);
            markdown_group(out, QStringLiteral("可借鉴点"), c.learnings(), 4);
            markdown_group(out, QStringLiteral("案例边界"), c.limitations(), 4);
        }
    }
    if (!color_palette().empty()) {
        const QString note = is_mock() ? QStringLiteral("以下为稳定本地演示色板，不是官方色彩标准。")
                             : is_gateway(*this)
                                 ? QStringLiteral("以下色板来自当前栖木商业 AI Gateway 分析，不是官方色彩标准。")
                                 : QStringLiteral("以下色板来自当前 Gemini 分析，不是官方色彩标准。");
        out << QString() << QStringLiteral("## 示例色板") << QString() << QStringLiteral("> ") + note << QString();
        for (const auto& c : color_palette()) {
            // The code span shows the colour value literally. The two spaces before the next
            // dashes nest usage and pairing under this colour's bullet; without them they would
            // become separate top-level items.
            out << QStringLiteral("- **") + c.name + QStringLiteral("** `") + c.hex + QStringLiteral("`")
                << QStringLiteral("  - 用途：") + c.usage << QStringLiteral("  - 搭配建议：") + c.pairing;
        }
    }
    if (!opportunity_matrix().empty()) {
        out << QString() << QStringLiteral("## 机会与风险矩阵") << QString();
        for (const auto& m : opportunity_matrix()) {
            // Each entry becomes its own level 3 heading with five bullets, and the trailing blank
            // line separates it from the next one.
            out << QStringLiteral("### ") + m.name << QString() << QStringLiteral("- **强度：** ") + m.strength
                << QStringLiteral("- **机会：** ") + m.opportunity << QStringLiteral("- **风险：** ") + m.risk
                << QStringLiteral("- **置信度：** ") + m.confidence << QStringLiteral("- **行动：** ") + m.action
                << QString();
        }
    }

    out << QString() << QStringLiteral("## 深度分析章节") << QString();
    int number = 1;
    for (const auto& s : sections()) {
        out << QString() << QStringLiteral("### ") + QString::number(number++) + QStringLiteral(". ") + s.title()
            << QString();
        if (!s.summary().isEmpty()) out << s.summary() << QString();
        markdown_group(out, QStringLiteral("结论"), s.findings(), 4);
        markdown_group(out, QStringLiteral("依据"), s.evidence(), 4);
        markdown_group(out, QStringLiteral("案例"), s.examples(), 4);
        markdown_group(out, QStringLiteral("开发建议"), s.recommendations(), 4);
        markdown_group(out, QStringLiteral("风险"), s.risks(), 4);
        // The blank line after the confidence keeps it a paragraph of its own; otherwise the image
        // line below would be joined to it.
        out << QStringLiteral("**置信度：** ") + s.confidence() << QString();
        if (!s.related_images().isEmpty()) {
            QStringList names;
            for (const QString& path : s.related_images())
                names << QStringLiteral("`") + file_name_of(path) + QStringLiteral("`");
            out << QStringLiteral("**关联图片：** ") + names.join(JOIN);
        }
    }

    markdown_group(out, QStringLiteral("报告级开发建议"), design_recommendations(), 2);
    markdown_group(out, QStringLiteral("概念开发方向"), concept_directions(), 2);
    markdown_group(out, QStringLiteral("综合风险"), risks(), 2);
    markdown_group(out, QStringLiteral("验证计划"), validation_plan(), 2);
    markdown_group(out, QStringLiteral("局限与不确定性"), limitations(), 2);
    markdown_group(out, QStringLiteral("Provider 警告"), warnings(), 2);

    const auto sources = grounding_sources();
    if (!sources.empty()) {
        out << QString() << QStringLiteral("## 参考来源") << QString();
        for (const auto& s : sources) {
            // Link text comes from source_title(), so a source without a title still has something
            // to click as long as it has a domain or URL.
            out << QStringLiteral("- [") + source_title(s) + QStringLiteral("](") + s.url() + QStringLiteral(") — ") +
                       s.domain();
            if (!s.cited_sections().isEmpty()) out << QStringLiteral("  - 引用关系：") + s.cited_sections().join(JOIN);
            if (!s.retrieved_at().isEmpty()) out << QStringLiteral("  - 检索时间：") + s.retrieved_at();
        }
    }
    return finish(out, is_mock());
}

// Entry point that accepts a format name or a file extension in any letter case. ".MD" becomes
// ".md", then "md", and selects Markdown; repeated leading dots are removed as well. An empty or
// unknown name throws AnalysisValueError, so there is no default format, and the message quotes
// the name as the caller wrote it.
QString AnalysisReport::render(const QString& format_name) const {
    QString name = python_strip(format_name).toLower();
    while (name.startsWith(QLatin1Char('.'))) name.remove(0, 1);
    if (name == QLatin1String("txt") || name == QLatin1String("text")) return render_text();
    if (name == QLatin1String("md") || name == QLatin1String("markdown")) return render_markdown();
    throw AnalysisValueError(QStringLiteral("不支持的报告格式：") + format_name);
}

}  // namespace qimu
