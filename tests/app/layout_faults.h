#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTableView>
#include <QTextEdit>
#include <QPlainTextEdit>
#include <QTreeView>
#include <QWidget>

namespace qimu::test {

// What a user would see cut or pushed out of reach under `root`, one line per fault, so that a
// failure names the widget. Only widgets shown on screen count; a scroll area may cut its content
// vertically (the user scrolls down), never sideways.
class LayoutFaults {
public:
    explicit LayoutFaults(QWidget* root) : root_(root) {}

    // Scroll areas whose content is wider than their viewport. Tables and trees may scroll their
    // columns; `sideways` names the areas meant to scroll sideways.
    QStringList sideways_scrolling(const QStringList& sideways = {}) const {
        QStringList faults;
        for (QAbstractScrollArea* area : root_->findChildren<QAbstractScrollArea*>()) {
            if (!shown(area) || qobject_cast<QTreeView*>(area) || qobject_cast<QTableView*>(area)) continue;
            if (qobject_cast<QTextEdit*>(area) || qobject_cast<QPlainTextEdit*>(area)) continue;
            if (sideways.contains(area->objectName())) continue;
            if (area->horizontalScrollBar()->maximum() > 0) {
                faults << QStringLiteral("%1 scrolls sideways by %2 px")
                              .arg(name(area))
                              .arg(area->horizontalScrollBar()->maximum());
            }
        }
        return faults;
    }

    // Labels whose text needs more room than they have.
    QStringList cut_labels() const {
        QStringList faults;
        for (QLabel* label : root_->findChildren<QLabel*>()) {
            if (!shown(label) || label->text().isEmpty()) continue;
            if (label->wordWrap()) {
                const int needed = label->heightForWidth(label->width());
                if (label->height() < needed) {
                    faults << QStringLiteral("%1 \"%2\" is %3 px high for %4 px of text")
                                  .arg(name(label), label->text())
                                  .arg(label->height())
                                  .arg(needed);
                }
                continue;
            }
            const QSize needed = label->minimumSizeHint();
            if (label->width() < needed.width() || label->height() < needed.height()) {
                faults << QStringLiteral("%1 \"%2\" is %3×%4 for %5×%6 of text")
                              .arg(name(label), label->text())
                              .arg(label->width())
                              .arg(label->height())
                              .arg(needed.width())
                              .arg(needed.height());
            }
        }
        return faults;
    }

    // Buttons squeezed below their text, or outside what their parents show; combo boxes whose
    // current text does not fit their field.
    QStringList hidden_controls() const {
        QStringList faults;
        for (QAbstractButton* button : root_->findChildren<QAbstractButton*>()) {
            if (!shown(button) || button->objectName().startsWith(QLatin1String("qt_"))) continue;
            if (qobject_cast<QTabBar*>(button->parentWidget()) || qobject_cast<QScrollBar*>(button->parentWidget()))
                continue;
            const QSize needed = button->minimumSizeHint();
            if (button->width() < needed.width() || button->height() < needed.height()) {
                faults << QStringLiteral("%1 \"%2\" is %3×%4 for %5×%6")
                              .arg(name(button), button->text())
                              .arg(button->width())
                              .arg(button->height())
                              .arg(needed.width())
                              .arg(needed.height());
            }
            if (const QString clip = clipped(button); !clip.isEmpty())
                faults << QStringLiteral("%1 \"%2\" %3").arg(name(button), button->text(), clip);
        }
        for (QComboBox* combo : root_->findChildren<QComboBox*>()) {
            if (!shown(combo) || combo->currentText().isEmpty()) continue;
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = combo->isEditable();
            option.frame = combo->hasFrame();
            option.currentText = combo->currentText();
            option.subControls = QStyle::SC_All;
            const QRect field =
                combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
            const int needed = combo->fontMetrics().horizontalAdvance(combo->currentText());
            if (field.width() < needed) {
                faults << QStringLiteral("%1 \"%2\" shows %3 px of %4 px")
                              .arg(name(combo), combo->currentText())
                              .arg(field.width())
                              .arg(needed);
            }
            if (const QString clip = clipped(combo); !clip.isEmpty())
                faults << QStringLiteral("%1 \"%2\" %3").arg(name(combo), combo->currentText(), clip);
        }
        return faults;
    }

    QStringList all(const QStringList& sideways = {}) const {
        return sideways_scrolling(sideways) + cut_labels() + hidden_controls();
    }

private:
    bool shown(QWidget* widget) const {
        if (!widget->isVisible()) return false;
        for (QWidget* w = widget; w && w != root_; w = w->parentWidget()) {
            // Rows of item views and popups are not part of the layout under test.
            if (qobject_cast<QAbstractItemView*>(w) && w != widget) return false;
            if (w->isWindow()) return false;
        }
        return true;
    }

    // Where the widget lies beyond what an ancestor shows: sideways anywhere, up or down only
    // outside a scroll area.
    QString clipped(QWidget* widget) const {
        QRect rect = widget->rect();
        for (QWidget* w = widget; w && w != root_; w = w->parentWidget()) {
            QWidget* parent = w->parentWidget();
            if (!parent) break;
            rect.translate(w->pos());
            const QRect room = parent->rect();
            const bool in_viewport = qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) != nullptr &&
                                     parent->objectName() == QLatin1String("qt_scrollarea_viewport");
            if (rect.left() < room.left() || rect.right() > room.right())
                return QStringLiteral("lies sideways outside %1").arg(name(parent));
            if (!in_viewport && (rect.top() < room.top() || rect.bottom() > room.bottom()))
                return QStringLiteral("lies outside %1 up or down").arg(name(parent));
            if (in_viewport) return {};
        }
        return {};
    }

    static QString name(QWidget* widget) {
        QString text = QString::fromLatin1(widget->metaObject()->className());
        if (!widget->objectName().isEmpty()) text += u'#' + widget->objectName();
        for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
            if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_"))) {
                text += QStringLiteral(" in ") + w->objectName();
                break;
            }
        }
        return text;
    }

    QWidget* root_;
};

}  // namespace qimu::test
