/*
 * Builds the chat page, opens its image store and two provider slots, and moves the user between
 * conversations. The open conversation's draft is the prompt, the parameters, reference_paths_ and
 * selected_base_image_. Edits start a timer through _schedule_save, and
 * save_current_conversation_state writes the draft. switch_conversation saves the old draft, then
 * loads the new one with loading_conversation_ set, so filling the fields is not taken for
 * editing. After a change of read_only_, the running turn or the open conversation,
 * _apply_read_only_state must run to bring the controls in line.
 */
#include "ai/image/ai_image_chat_workbench.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSlider>
#include <QSpinBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include "ai/image/ai_image_chat_bubbles.h"
#include "ai/image/ai_image_chat_column.h"
#include "ai/image/ai_image_widgets.h"
#include "ai/image/gemini_image_provider.h"
#include "ai/image/mock_image_service.h"
#include "ai/services/gemini_credential_dialog.h"
#include "ai/services/gemini_credentials.h"
#include "core/atomic_file.h"
#include "core/clipboard_snapshot.h"
#include "core/command_guard.h"
#include "core/flow_layout.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/user_folders.h"

namespace qimu {

namespace {

const QString READ_ONLY_NEW = QStringLiteral("当前为只读模式，不能新建会话");
const QString READ_ONLY_RENAME = QStringLiteral("当前为只读模式，不能重命名会话");
const QString READ_ONLY_DELETE = QStringLiteral("当前为只读模式，不能删除会话");
const QString READ_ONLY_BASE = QStringLiteral("当前为只读模式，不能修改基图");
const QString READ_ONLY_ADD = QStringLiteral("当前为只读模式，不能添加参考图");
const QString READ_ONLY_PASTE = QStringLiteral("当前为只读模式，不能粘贴参考图");
const QString READ_ONLY_REMOVE = QStringLiteral("当前为只读模式，不能删除参考图");
const QString SWITCH_CANCELLED = QStringLiteral("已切换 AI 生图会话，本次生成已取消");

// The highlight hangs on the dynamic property "current", so a change of it shows only after the
// label has been polished again in apply_style.
const QString CONVERSATION_LABEL_STYLE = QStringLiteral(
    "QLabel#aiConversationTitleLabel { padding: 7px 9px; color: #454b55; background: transparent; "
    "border-radius: 6px; }"
    "QLabel#aiConversationTitleLabel[current=\"true\"] { background: #dce8fa; color: #28558f; "
    "font-weight: bold; }");

Logger page_logger() { return get_logger(QStringLiteral("qimu.ai_image")); }

// The page's questions to the user as replaceable functions. The callers test each one before use
// and take a missing one as nothing chosen or not confirmed.
AIImageChatPrompts default_prompts() {
    AIImageChatPrompts prompts;
    prompts.choose_reference_files = [](QWidget* parent, const QString& folder) {
        return QFileDialog::getOpenFileNames(parent, QStringLiteral("添加参考图"), folder,
                                             QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.bmp)"));
    };
    // An empty optional means the user cancelled, which a plain string could not tell from an
    // empty title that was accepted.
    prompts.ask_title = [](QWidget* parent, const QString& current) -> std::optional<QString> {
        bool ok = false;
        const QString text = QInputDialog::getText(parent, QStringLiteral("重命名会话"), QStringLiteral("会话名称"),
                                                   QLineEdit::Normal, current, &ok);
        if (!ok) return std::nullopt;
        return text;
    };
    // No is the default button, so pressing Enter by habit does not delete the conversation.
    prompts.confirm_delete = [](QWidget* parent) {
        return QMessageBox::question(parent, QStringLiteral("删除会话"),
                                     QStringLiteral("确定删除当前 AI 生图会话及其本地结果记录吗？"),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    };
    return prompts;
}

}  // namespace

// ----- row label and thumbnail ---------------------------------------------------------------------

_ConversationTitleLabel::_ConversationTitleLabel(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setObjectName(QStringLiteral("aiConversationTitleLabel"));
    // Selectable text makes the label take the mouse itself, so a click does not reach the list
    // underneath. That is why the label tells clicks from drags and emits activated.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    setMinimumHeight(34);
    // The width is ignored, so a long title is cut off by the list instead of widening it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setProperty("current", false);
    setStyleSheet(CONVERSATION_LABEL_STYLE);
}

// Polishing a style is costly, so a row whose state does not change is left alone;
// _sync_row_highlights calls this for every row.
void _ConversationTitleLabel::set_current(bool flag) {
    if (flag == current_) return;
    current_ = flag;
    setProperty("current", flag);
    apply_style();
}

// Qt does not apply property selectors again when a property changes; removing and reapplying the
// style makes it do so.
void _ConversationTitleLabel::apply_style() {
    style()->unpolish(this);
    style()->polish(this);
    update();
}

// Only notes where the press began. The base class still gets the event, as it starts the text
// selection.
void _ConversationTitleLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        dragged_ = false;
        press_position_ = event->position().toPoint();
    }
    QLabel::mousePressEvent(event);
}

// Once the pointer has gone the drag distance, the press counts as a drag, even if it returns to
// where it began.
void _ConversationTitleLabel::mouseMoveEvent(QMouseEvent* event) {
    if (pressed_ && (event->position().toPoint() - press_position_).manhattanLength() >=
                        QApplication::startDragDistance()) {
        dragged_ = true;
    }
    QLabel::mouseMoveEvent(event);
}

// The base class goes first, so that hasSelectedText below tells the selection as the release left
// it.
void _ConversationTitleLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // A release without a press noted here, or of another button, opens nothing.
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    // A drag across the title selects text; only a plain click opens the conversation.
    if (!dragged_ && rect().contains(event->position().toPoint()) && !hasSelectedText()) emit activated();
}

_Thumbnail::_Thumbnail(const QString& path, QSize size, QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("aiThumbnail"));
    setFixedSize(size);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(
        QStringLiteral("QLabel#aiThumbnail { background: #f1f3f6; border: 1px solid #dfe3e8; border-radius: 6px; }"));
    set_path(path);
}

// Shows the picture at the path, or an empty box for an empty path or a file that cannot be
// decoded. The tooltip keeps the path in either case.
void _Thumbnail::set_path(const QString& path) {
    setToolTip(path);
    QImage image;
    if (!path.isEmpty()) {
        try {
            // The box size is passed on, so the decoder knows how large the picture needs to be.
            image = decode_image(path, picture_box());
        } catch (const Error&) {
            // An unreadable file leaves the box empty.
        }
    }
    show_image(image);
}

// A null image clears the label, so a failed load does not leave the previous picture standing
// under a new path.
void _Thumbnail::show_image(const QImage& image) {
    if (image.isNull()) {
        clear();
        return;
    }
    // The picture keeps its shape: in a box of 50 by 50, one of 200 by 100 becomes 50 by 25.
    setPixmap(QPixmap::fromImage(image.scaled(picture_box(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// ----- construction -----------------------------------------------------------------------------

AIImageChatWorkbench::AIImageChatWorkbench(AIImageProvider* provider, AIImageChatWorkbenchOptions options,
                                           QWidget* parent)
    : QWidget(parent), read_only_(options.read_only) {
    // The order below matters. Settings, key store, providers and image store come first, because
    // the controls read from them. Then the controls are built, then the signals connected, and
    // last a conversation is opened, which needs all of these.
    prompts = default_prompts();
    register_ai_image_types();
    setObjectName(QStringLiteral("aiImageChatWorkbench"));
    setAttribute(Qt::WA_StyledBackground);
    // Settings passed in stay with the caller; otherwise the page makes its own. settings_ is the
    // pointer used in both cases.
    if (options.settings) {
        settings_ = options.settings;
    } else {
        own_settings_ = create_ai_ui_settings();
        settings_ = own_settings_.get();
    }

    // An explicit store wins, then the one the given Gemini provider already uses, then a new one.
    // The key dialog and the provider thus work on the same store unless the caller hands in two.
    if (options.credential_store) {
        credential_store_ = std::move(options.credential_store);
    } else if (options.gemini_provider && options.gemini_provider->credential_store()) {
        credential_store_ = options.gemini_provider->credential_store();
    } else {
        credential_store_ = std::make_shared<GeminiCredentialStore>();
    }
    // The demo slot. The gateway is passed in here too, which cloud_mode recognises by the
    // provider's result id.
    mock_provider_ = provider ? provider : new MockAIImageGenerationService(1200, this);
    // A provider without a parent becomes a child of the page and dies with it; one that has a
    // parent stays with its owner.
    if (!mock_provider_->parent()) mock_provider_->setParent(this);
    if (options.gemini_provider) {
        gemini_provider_ = options.gemini_provider;
    } else {
        gemini_provider_ = new GeminiImageProvider(credential_store_);
    }
    if (!gemini_provider_->parent()) gemini_provider_->setParent(this);
    provider_ = mock_provider_;
    // A member, so it can be replaced. The dialog works on the page's key store, and a changed key
    // refreshes the provider status while the dialog is still open.
    run_key_dialog = [](AIImageChatWorkbench* page) {
        GeminiCredentialDialog dialog(*page->credential_store_, page);
        connect(&dialog, &GeminiCredentialDialog::credential_changed, page,
                [page] { page->refresh_provider_status(); });
        dialog.exec();
    };

    // Holds the first problem found during the start until the page can report it at the end of
    // the constructor.
    QString startup_notice;
    if (options.storage) {
        storage_ = options.storage;
        try {
            // A store passed in is set to the page's mode. If it refuses, the page follows it into
            // read-only, so that the two agree.
            storage_->set_writable(!read_only_);
        } catch (const Error& failure) {
            page_logger().exception(LogLevel::Warning, QStringLiteral("AI image store stays read-only"), failure);
            startup_notice = failure.message();
            read_only_ = true;
        }
    } else {
        try {
            // The first try asks for write access only if the page itself is writable.
            owned_storage_ = std::make_unique<AIImageMemoryStore>(options.storage_root, !read_only_);
        } catch (const Error& failure) {
            // The page still opens, read-only, so that the rest of the window keeps working.
            page_logger().exception(LogLevel::Warning, QStringLiteral("AI image store could not be opened"),
                                    failure);
            startup_notice = failure.message();
            read_only_ = true;
            // The same folder is tried again without writing; if that fails too, a store is made
            // with no folder given, so that storage_ has something to point to.
            try {
                owned_storage_ = std::make_unique<AIImageMemoryStore>(options.storage_root, false);
            } catch (const Error&) {
                owned_storage_ = std::make_unique<AIImageMemoryStore>(std::nullopt, false);
            }
        }
        storage_ = owned_storage_.get();
    }
    // Damage found in the store is reported only when opening it gave no notice, since one message
    // is shown.
    if (startup_notice.isEmpty()) startup_notice = storage_->damage_notice();
    // The loader is shared by all bubbles and has a limit on its cache, so the pictures of a long
    // history compete for the same room.
    picture_loader_ = new AIImagePictureLoader(AI_IMAGE_PICTURE_CACHE_BYTES, this);
    // Made when a pasted picture or a result first needs a file.
    temp_dir_ = std::make_unique<TemporaryWorkFolder>(AI_IMAGE_CHAT_TEMP_PREFIX);
    // The recent prompts are a convenience: if they cannot be read, the list stays empty and the
    // page opens all the same.
    try {
        recent_prompts_ = storage_->recent_prompts();
    } catch (const std::exception& failure) {
        page_logger().exception(LogLevel::Warning, QStringLiteral("Could not read the recent prompts"), failure);
    }

    _build_ui();
    refresh_provider_status();
    // Runs once all the fixed labels exist. Labels made later, such as the loading text, are made
    // selectable where they are created.
    _make_static_labels_selectable();

    _connect_provider(mock_provider_);
    // One object may fill both slots. Connecting it twice would run each handler twice for every
    // signal.
    if (gemini_provider_ != mock_provider_) _connect_provider(gemini_provider_);
    connect(gemini_provider_, &AIImageProvider::connection_tested, this, &AIImageChatWorkbench::_on_connection_tested);
    // The gateway runs in the demo slot; its test answers there.
    if (cloud_mode() && gemini_provider_ != mock_provider_) {
        connect(mock_provider_, &AIImageProvider::connection_tested, this,
                &AIImageChatWorkbench::_on_connection_tested);
    }

    // Single shot: each edit restarts the wait and the draft is written once when it runs out.
    save_timer_.setSingleShot(true);
    connect(&save_timer_, &QTimer::timeout, this, [this] { save_current_conversation_state(); });
    // Each control whose value belongs to the draft leads to _schedule_save. Connected before the
    // first conversation opens, which is harmless because switch_conversation sets
    // loading_conversation_ while it fills them.
    connect(prompt_edit, &QPlainTextEdit::textChanged, this, &AIImageChatWorkbench::_schedule_save);
    for (QComboBox* combo : {model_combo, aspect_ratio_combo, count_combo, style_combo}) {
        connect(combo, &QComboBox::currentIndexChanged, this, &AIImageChatWorkbench::_schedule_save);
    }
    for (QSlider* slider : {temperature_slider, strength_slider}) {
        connect(slider, &QSlider::valueChanged, this, &AIImageChatWorkbench::_schedule_save);
    }
    connect(search_check, &QCheckBox::toggled, this, &AIImageChatWorkbench::_schedule_save);
    connect(output_length_spin, &QSpinBox::valueChanged, this, &AIImageChatWorkbench::_schedule_save);
    connect(top_p_spin, &QDoubleSpinBox::valueChanged, this, &AIImageChatWorkbench::_schedule_save);
    connect(seed_spin, &QSpinBox::valueChanged, this, &AIImageChatWorkbench::_schedule_save);

    _refresh_recent_prompt_combo();
    _open_first_conversation();
    // Comes after the opening, because the send, rename and delete buttons depend on whether a
    // conversation is open.
    _apply_read_only_state();
    if (!startup_notice.isEmpty()) {
        // Sent from the event loop, because during construction nobody can have connected to the
        // page's signal yet.
        QTimer::singleShot(0, this, [this, startup_notice] { emit status_message(startup_notice); });
    }
}

AIImageChatWorkbench::~AIImageChatWorkbench() {
    // The slots die with the page's QObject part, after the members: nothing they send may
    // reach the half-destroyed page.
    if (mock_provider_) mock_provider_->disconnect(this);
    if (gemini_provider_) gemini_provider_->disconnect(this);
    save_timer_.stop();
}

// Asks for the existing path, where the writers use path(): the folder is made on first need, and
// a mere question is no such need.
QString AIImageChatWorkbench::temp_dir_path() const { return temp_dir_ ? temp_dir_->existing_path() : QString(); }

// Judged by what the demo slot's provider calls its results, not by a setting, so it holds for
// whichever provider was passed in.
bool AIImageChatWorkbench::cloud_mode() const {
    return mock_provider_ && mock_provider_->result_provider_id() == COMMERCIAL_IMAGE_PROVIDER_ID;
}

// Returns true when the page is read-only, after telling the user why. Actions that write begin
// with it and return when it is true.
bool AIImageChatWorkbench::_refused(const QString& message) {
    if (!read_only_) return false;
    emit status_message(message);
    return true;
}

// Runs the work through run_guarded with failures shown in the status bar. It returns false when
// the work failed, and callers use that to stop before they change the page.
bool AIImageChatWorkbench::_guarded(const QString& action, const std::function<void()>& write) {
    GuardOptions options;
    options.report = GuardReport::StatusBar;
    options.status = [this](const QString& text, int) { emit status_message(text); };
    return run_guarded(this, action, write, options);
}

// ----- layout -----------------------------------------------------------------------------------

void AIImageChatWorkbench::_build_ui() {
    // The list items are drawn transparent: each carries its title as text for copying, while the
    // label on top shows it. With a visible colour the title would appear twice.
    setStyleSheet(QStringLiteral(
        "QWidget#aiConversationSidebar { background: #f5f7fa; border-right: 1px solid #dfe3e8; }"
        "QWidget#aiChatWorkspace { background: #f7f8fa; }"
        "QFrame#aiChatInputPanel { background: white; border: 1px solid #dfe3e8; border-radius: 10px; }"
        "QPlainTextEdit#aiChatPromptEdit { background: transparent; border: none; padding: 3px; }"
        "QPushButton#aiSendButton { color: white; font-weight: bold; background: #3f6fb5; border: none; "
        "border-radius: 6px; padding: 7px 14px; }"
        "QPushButton#aiSendButton:hover { background: #345f9e; }"
        "QPushButton#aiSendButton:disabled { background: #aebbd0; }"
        "QListWidget#aiConversationList { background: transparent; border: none; }"
        "QListWidget#aiConversationList::item { color: transparent; background: transparent; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_build_sidebar());
    // The chat takes all the width left over by the panels at its sides.
    row->addWidget(_build_chat_workspace(), 1);
    row->addWidget(_build_settings_panel());

    // Works with the focus anywhere in the page, so a picture can be pasted without clicking into
    // the prompt first.
    auto* paste = new QShortcut(QKeySequence::Paste, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(paste, &QShortcut::activated, this, [this] { paste_reference_from_clipboard(); });
    // Limited to the list itself. In a title with selected text the copy key belongs to the label
    // and copies just the selection.
    auto* copy = new QShortcut(QKeySequence::Copy, conversation_list, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &AIImageChatWorkbench::copy_current_conversation_title);
}

QWidget* AIImageChatWorkbench::_build_sidebar() {
    sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("aiConversationSidebar"));
    sidebar->setAttribute(Qt::WA_StyledBackground);
    sidebar->setFixedWidth(224);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(12, 16, 12, 12);
    layout->setSpacing(10);
    auto* heading = new QLabel(QStringLiteral("AI 生图对话"), sidebar);
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    layout->addWidget(heading);
    new_conversation_button = new QPushButton(QStringLiteral("＋ 新建会话"), sidebar);
    new_conversation_button->setObjectName(QStringLiteral("aiNewConversationButton"));
    connect(new_conversation_button, &QPushButton::clicked, this, [this] { new_conversation(); });
    layout->addWidget(new_conversation_button);
    conversation_list = new QListWidget(sidebar);
    conversation_list->setObjectName(QStringLiteral("aiConversationList"));
    conversation_list->setSpacing(4);
    conversation_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Clicks on a title arrive here too: the label's activated signal sets the current item, and
    // the changed row opens the conversation.
    connect(conversation_list, &QListWidget::currentRowChanged, this, &AIImageChatWorkbench::_on_current_row_changed);
    layout->addWidget(conversation_list, 1);
    auto* buttons = new QHBoxLayout;
    rename_button = new QPushButton(QStringLiteral("重命名"), sidebar);
    delete_button = new QPushButton(QStringLiteral("删除"), sidebar);
    connect(rename_button, &QPushButton::clicked, this, &AIImageChatWorkbench::prompt_rename_current_conversation);
    connect(delete_button, &QPushButton::clicked, this, &AIImageChatWorkbench::confirm_delete_current_conversation);
    buttons->addWidget(rename_button);
    buttons->addWidget(delete_button);
    layout->addLayout(buttons);
    return sidebar;
}

QWidget* AIImageChatWorkbench::_build_chat_workspace() {
    auto* workspace = new QWidget(this);
    workspace->setObjectName(QStringLiteral("aiChatWorkspace"));
    workspace->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(workspace);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("AI生图"), workspace);
    title->setStyleSheet(QStringLiteral("font-size: 21px; font-weight: bold;"));
    auto* subtitle = new QLabel(QStringLiteral("多轮对话式生图与改图 · 本地演示 / Gemini"), workspace);
    current_conversation_label = new QLabel(QStringLiteral("当前会话：新会话"), workspace);
    current_conversation_label->setObjectName(QStringLiteral("aiCurrentConversationTitle"));
    current_conversation_label->setStyleSheet(QStringLiteral("font-size: 11px;"));
    read_only_label = new QLabel(workspace);
    read_only_label->setObjectName(QStringLiteral("aiImageReadOnlyLabel"));
    read_only_label->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 600; color: #9a5a23;"));
    read_only_label->hide();
    for (QLabel* label : {title, subtitle, current_conversation_label, read_only_label}) titles->addWidget(label);
    header->addLayout(titles);
    header->addStretch(1);
    memory_label = new QLabel(workspace);
    memory_label->setObjectName(QStringLiteral("aiConversationMemorySummary"));
    memory_label->setStyleSheet(QStringLiteral("font-size: 10px; color: #636a74;"));
    memory_label->setWordWrap(true);
    memory_label->setMaximumWidth(360);
    header->addWidget(memory_label);
    layout->addLayout(header);

    chat_scroll = new QScrollArea(workspace);
    chat_scroll->setObjectName(QStringLiteral("aiChatScroll"));
    chat_scroll->setFrameShape(QFrame::NoFrame);
    // Lets the column take the width of the view, so that the bubbles wrap anew when the window is
    // resized.
    chat_scroll->setWidgetResizable(true);
    chat_column = new AIImageChatColumn;
    // The same object under two names: as a column for placing entries, and as the parent of the
    // bubbles.
    chat_content = chat_column;
    chat_content->setObjectName(QStringLiteral("aiChatContent"));
    chat_column->set_margins(QMargins(4, 4, 8, 8));
    chat_column->set_spacing(12);
    chat_column->setStyleSheet(ai_image_history_style());
    empty_state_label = new QLabel(QStringLiteral("开始一段新的设计对话\n输入需求，或添加参考图后发送"), chat_content);
    empty_state_label->setObjectName(QStringLiteral("aiChatEmptyState"));
    empty_state_label->setAlignment(Qt::AlignCenter);
    empty_state_label->setStyleSheet(
        QStringLiteral("QLabel#aiChatEmptyState { font-size: 14px; background: white; border: 1px dashed #cfd5dd; "
                       "border-radius: 12px; padding: 70px; color: #6b7280; }"));
    // Added first, since the places of the messages are counted from this label.
    chat_column->add_widget(empty_state_label);
    chat_scroll->setWidget(chat_content);
    connect(chat_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &AIImageChatWorkbench::_on_history_scrolled);
    // The range is watched as well, because content that grows or a resized view changes what is
    // near without moving the position.
    connect(chat_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &AIImageChatWorkbench::_on_history_scrolled);
    layout->addWidget(chat_scroll, 1);
    layout->addWidget(_build_composer());
    return workspace;
}

QWidget* AIImageChatWorkbench::_build_composer() {
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("aiChatInputPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(11, 9, 11, 9);
    layout->setSpacing(7);

    base_image_row = new QWidget(panel);
    auto* base_layout = new QHBoxLayout(base_image_row);
    base_layout->setContentsMargins(0, 0, 0, 0);
    auto* base_caption = new QLabel(QStringLiteral("已选基图"), base_image_row);
    base_caption->setStyleSheet(QStringLiteral("font-weight: bold;"));
    // Starts with an empty path and so an empty box; set_base_image fills it and shows the row.
    base_image_thumbnail = new _Thumbnail({}, QSize(72, 58), base_image_row);
    base_image_name_label = new QLabel(base_image_row);
    base_image_name_label->setObjectName(QStringLiteral("aiBaseImageFileName"));
    clear_base_image_button = new QPushButton(QStringLiteral("取消基图"), base_image_row);
    connect(clear_base_image_button, &QPushButton::clicked, this, &AIImageChatWorkbench::clear_base_image);
    base_layout->addWidget(base_caption);
    base_layout->addWidget(base_image_thumbnail);
    base_layout->addWidget(base_image_name_label);
    base_layout->addStretch(1);
    base_layout->addWidget(clear_base_image_button);
    base_image_row->hide();
    layout->addWidget(base_image_row);

    reference_tray = new QWidget(panel);
    reference_tray->setObjectName(QStringLiteral("aiInlineReferenceTray"));
    auto* tray_layout = new QVBoxLayout(reference_tray);
    tray_layout->setContentsMargins(0, 0, 0, 0);
    tray_layout->setSpacing(4);
    reference_count_label = new QLabel(reference_tray);
    reference_count_label->setStyleSheet(QStringLiteral("font-size: 10px;"));
    tray_layout->addWidget(reference_count_label);
    reference_scroll = new QScrollArea(reference_tray);
    reference_scroll->setObjectName(QStringLiteral("aiInlineReferenceScroll"));
    reference_scroll->setFrameShape(QFrame::NoFrame);
    reference_scroll->setFixedHeight(78);
    reference_scroll->setWidgetResizable(true);
    reference_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    reference_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* chips = new QWidget;
    // Holds the chips with the add tile at the end; add_reference_paths inserts each new chip just
    // before the tile.
    reference_row_ = new QHBoxLayout(chips);
    reference_row_->setContentsMargins(0, 0, 0, 0);
    reference_row_->setSpacing(6);
    reference_row_->setAlignment(Qt::AlignLeft);
    add_reference_tile = new QToolButton(chips);
    add_reference_tile->setText(QStringLiteral("＋\n新增"));
    add_reference_tile->setToolTip(QStringLiteral("添加参考图；也可粘贴或拖入图片"));
    add_reference_tile->setFixedSize(58, 62);
    connect(add_reference_tile, &QToolButton::clicked, this, &AIImageChatWorkbench::choose_local_references);
    reference_row_->addWidget(add_reference_tile);
    reference_scroll->setWidget(chips);
    tray_layout->addWidget(reference_scroll);
    // Hidden while there are no references, tile included; the first picture is added with the
    // buttons below, by pasting or by dropping.
    reference_tray->hide();
    layout->addWidget(reference_tray);

    prompt_edit = new AIImagePromptEdit(panel);
    prompt_edit->setObjectName(QStringLiteral("aiChatPromptEdit"));
    prompt_edit->setFixedHeight(78);
    prompt_edit->setPlaceholderText(
        QStringLiteral("描述你想生成或修改的内容；回车换行，点击发送/生成开始本轮对话"));
    // The editor passes pictures on to the page instead of handling them as text, so pasting and
    // dropping end in _take_references.
    connect(prompt_edit, &AIImagePromptEdit::paste_reference_requested, this,
            [this] { paste_reference_from_clipboard(); });
    connect(prompt_edit, &AIImagePromptEdit::dropped_mime_requested, this,
            [this](const QMimeData* data) { handle_dropped_mime(data); });
    layout->addWidget(prompt_edit);

    // The prompt actions keep to the right and go to a line of their own when the chat column is
    // too narrow for both groups.
    auto* actions = new FlowLayout(nullptr, 6, 6);
    add_local_button = new QPushButton(QStringLiteral("添加本地图片"), panel);
    library_reference_button = new QPushButton(QStringLiteral("从素材库选择"), panel);
    board_reference_button = new QPushButton(QStringLiteral("从灵感板选择"), panel);
    connect(add_local_button, &QPushButton::clicked, this, &AIImageChatWorkbench::choose_local_references);
    connect(library_reference_button, &QPushButton::clicked, this,
            &AIImageChatWorkbench::choose_library_reference_requested);
    connect(board_reference_button, &QPushButton::clicked, this,
            &AIImageChatWorkbench::choose_board_reference_requested);
    recent_prompt_combo = new QComboBox(panel);
    recent_prompt_combo->setMinimumWidth(115);
    // activated fires only for a choice by the user, so setting the box back to its first row in
    // code does not change the prompt.
    connect(recent_prompt_combo, &QComboBox::activated, this, &AIImageChatWorkbench::_on_recent_prompt_chosen);
    reuse_prompt_button = new QPushButton(QStringLiteral("复用上次提示词"), panel);
    connect(reuse_prompt_button, &QPushButton::clicked, this, &AIImageChatWorkbench::reuse_last_prompt);
    clear_input_button = new QPushButton(QStringLiteral("清空输入"), panel);
    connect(clear_input_button, &QPushButton::clicked, prompt_edit, &QPlainTextEdit::clear);
    send_button = new QPushButton(QStringLiteral("发送 / 生成"), panel);
    send_button->setObjectName(QStringLiteral("aiSendButton"));
    send_button->setMinimumWidth(105);
    connect(send_button, &QPushButton::clicked, this, &AIImageChatWorkbench::start_generation);
    for (QWidget* widget : {add_local_button, library_reference_button, board_reference_button}) {
        actions->addWidget(widget);
    }
    actions->begin_trailing();
    // The list's type is spelled out because its members are of different widget classes, from
    // which no common type could be deduced.
    for (QWidget* widget : std::initializer_list<QWidget*>{recent_prompt_combo, reuse_prompt_button,
                                                           clear_input_button, send_button}) {
        actions->addWidget(widget);
    }
    layout->addLayout(actions);
    return panel;
}

// An empty name leaves the label's own object name alone, so style rules bound to it keep working.
void AIImageChatWorkbench::_make_label_selectable(QLabel* label, const QString& object_name) {
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFocusPolicy(Qt::ClickFocus);
}

void AIImageChatWorkbench::_make_static_labels_selectable() {
    for (QLabel* label : findChildren<QLabel*>()) {
        // Labels still empty at the start are passed over.
        if (!label->text().isEmpty()) _make_label_selectable(label);
    }
}

// ----- conversations ----------------------------------------------------------------------------

void AIImageChatWorkbench::_open_first_conversation() {
    // Opens the first conversation of the store's list. A writable page with none makes one first.
    QList<AIImageConversation> conversations;
    try {
        conversations = storage_->list_conversations();
    } catch (const std::exception& failure) {
        page_logger().exception(LogLevel::Warning, QStringLiteral("Could not list the AI image conversations"),
                                failure);
    }
    // A list that could not be read is empty as well and takes this way; should creating also
    // fail, the page goes on with no conversation.
    if (conversations.isEmpty() && !read_only_) {
        _guarded(QStringLiteral("新建 AI 生图会话"), [&] {
            storage_->create_conversation(current_parameters().to_map());
            conversations = storage_->list_conversations();
        });
    }
    // Reached in read-only mode without conversations, or when none could be made. With no open id
    // the send, rename and delete buttons stay disabled.
    if (conversations.isEmpty()) {
        refresh_conversation_list();
        current_conversation_id_.reset();
        current_conversation_label->setText(QStringLiteral("当前会话：暂无已有会话"));
        return;
    }
    refresh_conversation_list(conversations.first().id);
    // Not to be saved first: no conversation is open yet, so the composer holds no one's draft.
    switch_conversation(conversations.first().id, false);
}

// Brings the rows in line with the store and marks the given conversation. Nothing is opened by
// it; without an id, or with one not in the list, no row is current.
void AIImageChatWorkbench::refresh_conversation_list(const std::optional<QString>& select_id) {
    QList<AIImageConversation> conversations;
    try {
        conversations = storage_->list_conversations();
    } catch (const std::exception& failure) {
        page_logger().exception(LogLevel::Warning, QStringLiteral("Could not list the AI image conversations"),
                                failure);
    }
    // Setting the current item below would otherwise fire currentRowChanged and start a switch
    // from inside a refresh.
    const QSignalBlocker blocker(conversation_list);
    // Rows are kept and given the conversation now at their place: a new row's styled, selectable
    // title costs a style polish and a text layout, and a switch changes the text of one or two
    // rows at most (the saved one moves to the top).
    while (conversation_list->count() > conversations.size()) {
        // takeItem hands the item to the caller, so it has to be deleted here.
        delete conversation_list->takeItem(conversation_list->count() - 1);
    }
    QListWidgetItem* selected = nullptr;
    for (qsizetype row = 0; row < conversations.size(); ++row) {
        const AIImageConversation& conversation = conversations[row];
        QListWidgetItem* item = conversation_list->item(int(row));
        if (!item) {
            // Given the list as parent, the item is added at its end, which is the very row the
            // loop has reached.
            item = new QListWidgetItem(conversation_list);
            item->setSizeHint(QSize(0, 36));
            auto* label = new _ConversationTitleLabel(conversation.title);
            // Captures the item and not the conversation id, because the row may be given to
            // another conversation later. The id is read from the item when it is clicked.
            connect(label, &_ConversationTitleLabel::activated, this, [this, item] {
                conversation_list->setCurrentItem(item);
            });
            conversation_list->setItemWidget(item, label);
        }
        const QString tooltip = conversation.title + QStringLiteral("\n更新：") + conversation.updated_at;
        // Here and below a value is written only when it differs, which spares the list and the
        // labels a repaint for unchanged rows.
        if (item->text() != conversation.title) item->setText(conversation.title);
        if (item->data(Qt::UserRole).toString() != conversation.id) item->setData(Qt::UserRole, conversation.id);
        if (item->toolTip() != tooltip) item->setToolTip(tooltip);
        if (auto* label = qobject_cast<_ConversationTitleLabel*>(conversation_list->itemWidget(item))) {
            if (label->text() != conversation.title) label->setText(conversation.title);
            if (label->toolTip() != tooltip) label->setToolTip(tooltip);
            // As a title made afresh: no caret or selection left from a click, which may have been
            // on another conversation now shown in this row.
            if (label->hasSelectedText()) label->setSelection(0, 0);
            if (label->hasFocus()) label->clearFocus();
        }
        if (select_id && conversation.id == *select_id) selected = item;
    }
    if (selected) {
        conversation_list->setCurrentItem(selected);
    } else {
        // As a list filled afresh: nothing current, nothing selected.
        conversation_list->setCurrentItem(nullptr);
        conversation_list->clearSelection();
    }
    // The list's signals are blocked, so the handler that usually updates the highlight did not
    // run.
    _sync_row_highlights();
}

// The highlight follows the list's current row, so it must be called after that row changes with
// the signals blocked.
void AIImageChatWorkbench::_sync_row_highlights() {
    for (int row = 0; row < conversation_list->count(); ++row) {
        QListWidgetItem* item = conversation_list->item(row);
        if (auto* label = qobject_cast<_ConversationTitleLabel*>(conversation_list->itemWidget(item))) {
            label->set_current(row == conversation_list->currentRow());
        }
    }
}

void AIImageChatWorkbench::_on_current_row_changed(int row) {
    // A click on a title gets here from the label's release, when the left button is up again, so
    // only presses taken by the list itself are undone.
    if (QGuiApplication::mouseButtons() & Qt::LeftButton) {
        // A press on the list outside every title: a drag there must not switch.
        const QSignalBlocker blocker(conversation_list);
        // Stays -1 when no conversation is open, and setting that row leaves the list with nothing
        // current.
        int open_row = -1;
        for (int i = 0; current_conversation_id_ && i < conversation_list->count(); ++i) {
            if (conversation_list->item(i)->data(Qt::UserRole).toString() == *current_conversation_id_) open_row = i;
        }
        conversation_list->setCurrentRow(open_row);
        _sync_row_highlights();
        return;
    }
    _sync_row_highlights();
    // The row is -1 when nothing is current, and changes made during a load come from the page and
    // not from the user.
    if (loading_conversation_ || row < 0) return;
    const QString id = conversation_list->item(row)->data(Qt::UserRole).toString();
    // The open conversation is not loaded again, as that would redraw the whole history.
    if (current_conversation_id_ && id == *current_conversation_id_) return;
    switch_conversation(id);
}

void AIImageChatWorkbench::copy_current_conversation_title() {
    QListWidgetItem* item = conversation_list->currentItem();
    if (!item) return;
    // Takes the full title from the item's text, which is kept equal to the label's, even if the
    // label shows it cut off.
    QApplication::clipboard()->setText(item->text());
}

// Leaves the open conversation and loads another: the running turn is cancelled, the old draft
// saved, the new conversation read, and only then is the page filled. Until the new one has been
// read, a failure leaves the old one on display.
void AIImageChatWorkbench::switch_conversation(const QString& conversation_id, bool save_current) {
    // A turn goes on when its own conversation is opened again; with none open it is cancelled.
    if (generation_running_ && (!current_conversation_id_ || conversation_id != *current_conversation_id_)) {
        cancel_active_generation(SWITCH_CANCELLED);
    }
    // A draft that could not be saved stays on screen rather than being replaced.
    if (save_current && current_conversation_id_ && !read_only_ && !save_current_conversation_state()) {
        // The user's click has already moved the current row, so the list is set back to the
        // conversation that stays open.
        refresh_conversation_list(current_conversation_id_);
        return;
    }
    AIImageConversation conversation;
    // Read into a local first; the id, the labels and the fields change only after this has
    // succeeded.
    if (!_guarded(QStringLiteral("打开 AI 生图会话"),
                  [&] { conversation = storage_->get_conversation(conversation_id); })) {
        refresh_conversation_list(current_conversation_id_);
        return;
    }
    {
        // Filling the fields fires the same signals as typing. With this flag set they schedule no
        // save, so opening a conversation does not count as changing it.
        const QScopedValueRollback<bool> loading(loading_conversation_, true);
        _guarded(QStringLiteral("打开 AI 生图会话"), [&] {
            current_conversation_id_ = conversation.id;
            // The finished handler needs last_task_, so an answer for the conversation left behind
            // is not taken up here.
            last_task_.reset();
            current_conversation_label->setText(QStringLiteral("当前会话：") + conversation.title);
            prompt_edit->setPlainText(conversation.draft_text);
            _apply_parameters(conversation.settings);
            clear_references(false);
            // The stored paths are taken as they are, without passing them through
            // persist_draft_references again, which also lets a read-only page show them.
            add_reference_paths(conversation.draft_references, false);
            set_base_image(conversation.selected_base_image);
            render_messages(storage_->messages(conversation.id));
            if (conversation.summary.isEmpty()) {
                memory_label->clear();
            } else {
                memory_label->setText(QStringLiteral("会话记忆：") + conversation.summary);
            }
            refresh_conversation_list(conversation.id);
        });
    }
    // Enables the buttons for the open conversation and passes the mode on to the cards just
    // drawn.
    _apply_read_only_state();
    // Scrolls once more from the event loop, when the composer's rows have settled and the view
    // has its final height.
    QTimer::singleShot(0, this, &AIImageChatWorkbench::_scroll_chat_to_end);
}

void AIImageChatWorkbench::_scroll_chat_to_end() { scroll_chat_to_bottom(); }

// Returns the new conversation's id, or nothing when the page is read-only, the old draft could
// not be saved or the store refused.
std::optional<QString> AIImageChatWorkbench::new_conversation() {
    if (_refused(READ_ONLY_NEW)) return std::nullopt;
    if (current_conversation_id_ && !save_current_conversation_state()) return std::nullopt;
    QString id;
    // Starts from default parameters, not from those on display, which belong to the conversation
    // being left.
    if (!_guarded(QStringLiteral("新建 AI 生图会话"),
                  [&] { id = storage_->create_conversation(AIImageGenerationParameters{}.to_map()).id; })) {
        return std::nullopt;
    }
    refresh_conversation_list(id);
    // The old draft was saved above, so it is not written a second time.
    switch_conversation(id, false);
    return id;
}

// Renames any conversation, open or not; the heading changes only when it is the open one.
void AIImageChatWorkbench::rename_conversation(const QString& conversation_id, const QString& title) {
    if (_refused(READ_ONLY_RENAME)) return;
    QString stored;
    if (!_guarded(QStringLiteral("重命名 AI 生图会话"), [&] {
            storage_->rename_conversation(conversation_id, title);
            // The title is read back, so that the page shows what the store kept and not what was
            // typed.
            stored = storage_->get_conversation(conversation_id).title;
        })) {
        return;
    }
    // The open conversation stays the highlighted one.
    refresh_conversation_list(current_conversation_id_ ? current_conversation_id_ : conversation_id);
    if (current_conversation_id_ && *current_conversation_id_ == conversation_id) {
        current_conversation_label->setText(QStringLiteral("当前会话：") + stored);
    }
}

void AIImageChatWorkbench::prompt_rename_current_conversation() {
    if (_refused(READ_ONLY_RENAME)) return;
    if (!current_conversation_id_) return;
    // Copied before the question is asked: a dialog runs its own event loop, and the new title
    // must go to the conversation it was opened for.
    const QString id = *current_conversation_id_;
    QString current;
    if (!_guarded(QStringLiteral("重命名 AI 生图会话"), [&] { current = storage_->get_conversation(id).title; })) {
        return;
    }
    const std::optional<QString> entered = prompts.ask_title ? prompts.ask_title(this, current) : std::nullopt;
    // A title of spaces alone is treated like a cancelled question.
    if (!entered || entered->trimmed().isEmpty()) return;
    rename_conversation(id, *entered);
}

// Deletes a conversation and opens the first one left, making a new one if that was the last, so
// that a writable page keeps a conversation to work in.
void AIImageChatWorkbench::delete_conversation(const QString& conversation_id) {
    if (_refused(READ_ONLY_DELETE)) return;
    QString first;
    // Deleting and finding the successor are one guarded step, so its failure does not tell which
    // part went wrong; the branch below finds out.
    if (!_guarded(QStringLiteral("删除 AI 生图会话"), [&] {
            storage_->delete_conversation(conversation_id);
            QList<AIImageConversation> left = storage_->list_conversations();
            if (left.isEmpty()) {
                storage_->create_conversation(AIImageGenerationParameters{}.to_map());
                left = storage_->list_conversations();
            }
            if (!left.isEmpty()) first = left.first().id;
        })) {
        // The conversation may be gone although no successor could be made: show what is there.
        bool still_there = false;
        try {
            // Used as a question: the store throws for a conversation it cannot return, and the
            // page then treats it as gone.
            storage_->get_conversation(conversation_id);
            still_there = true;
        } catch (const std::exception&) {
        }
        if (!still_there && current_conversation_id_ && *current_conversation_id_ == conversation_id) {
            // Dropped first, so that the page does not hold the id of a deleted conversation if no
            // other can be opened.
            current_conversation_id_.reset();
            _open_first_conversation();
            _apply_read_only_state();
        } else {
            refresh_conversation_list(current_conversation_id_);
        }
        return;
    }
    // A waiting save belongs to the draft on display, whose conversation may just have been
    // deleted, so it must not run any more.
    save_timer_.stop();
    // With no open id, switch_conversation also cancels a turn that is still running.
    current_conversation_id_.reset();
    refresh_conversation_list(first);
    if (!first.isEmpty()) switch_conversation(first, false);
}

void AIImageChatWorkbench::confirm_delete_current_conversation() {
    if (_refused(READ_ONLY_DELETE)) return;
    if (!current_conversation_id_) return;
    // Copied for the same reason as when renaming: the answer is about the conversation that was
    // open when the question appeared.
    const QString id = *current_conversation_id_;
    if (prompts.confirm_delete && prompts.confirm_delete(this)) delete_conversation(id);
}

// ----- draft ------------------------------------------------------------------------------------

void AIImageChatWorkbench::_schedule_save() {
    // Changes made while loading come from the page itself, and a read-only page or one without a
    // conversation has nowhere to save them.
    if (read_only_ || loading_conversation_ || !current_conversation_id_) return;
    save_wait.restart(&save_timer_);
}

// Writes the draft now. It returns true when there was nothing to save, so callers such as
// switch_conversation go on; false means a write was tried and failed.
bool AIImageChatWorkbench::save_current_conversation_state() {
    if (loading_conversation_ || !current_conversation_id_ || read_only_) return true;
    // The write below covers what the timer was waiting for, so it would only save the same draft
    // twice.
    save_timer_.stop();
    return _guarded(QStringLiteral("保存 AI 生图草稿"), [&] { _write_draft(); });
}

// Saves only a draft still waiting for its timer. Unlike save_current_conversation_state it is not
// guarded, so a failure reaches the caller as an exception.
void AIImageChatWorkbench::write_pending_draft() {
    if (!save_timer_.isActive() || loading_conversation_ || !current_conversation_id_ || read_only_) return;
    // A failed write leaves the timer running: the draft is still waiting to be saved.
    _write_draft();
    save_timer_.stop();
}

// Needs an open conversation; both callers test for it. The store answers with the reference paths
// it manages, which may differ from those passed in.
void AIImageChatWorkbench::_write_draft() {
    const QStringList managed =
        storage_->save_conversation_state(*current_conversation_id_, prompt_edit->toPlainText(),
                                          current_parameters().to_map(), reference_paths_, selected_base_image_);
    // The chips then change over to the store's paths, so that the next save passes those and
    // finds nothing to replace.
    if (managed != reference_paths_) {
        // add_reference_paths ends in _schedule_save; without the flag each such exchange would
        // start another save of what was just written.
        const QScopedValueRollback<bool> loading(loading_conversation_, true);
        clear_references(false);
        add_reference_paths(managed, false);
    }
}

// ----- references -------------------------------------------------------------------------------

QStringList AIImageChatWorkbench::add_reference_paths(const QStringList& paths, bool persist) {
    // With persist set this is an action of the user: it needs write access and lets the store
    // take over the files. Loading passes false and skips both. The paths really added are
    // returned, which may be fewer than were given.
    if (persist && _refused(READ_ONLY_ADD)) return {};
    QStringList candidates = paths;
    if (persist && current_conversation_id_) {
        if (!_guarded(QStringLiteral("添加参考图"), [&] {
                // From here on the store's own paths are used in place of those the user gave.
                candidates = storage_->persist_draft_references(*current_conversation_id_, paths);
            })) {
            return {};
        }
    }
    QStringList added;
    for (const QString& path : candidates) {
        // Stops at the limit and drops the rest: with two places free, the first two usable files
        // of five are taken.
        if (reference_paths_.size() >= MAX_REFERENCE_IMAGES) break;
        const QFileInfo info(path);
        // Folders, missing files and names that are not those of images are passed over without
        // using up a place.
        if (!info.isFile() || !is_reference_image_name(path)) continue;
        const QString absolute = info.absoluteFilePath();
        // Compared as absolute paths, so a relative and an absolute name of the same file count
        // once.
        if (reference_paths_.contains(absolute)) continue;
        auto* chip = new ReferenceImageChip(absolute);
        connect(chip, &ReferenceImageChip::remove_requested, this,
                [this](const QString& removed) { remove_reference(removed); });
        reference_row_->insertWidget(reference_row_->indexOf(add_reference_tile), chip);
        // The list keeps the order in which the pictures are sent, and the map finds the chip for
        // a path. They must change together, or remove_reference would leave a chip behind.
        reference_paths_.append(absolute);
        reference_chips_.insert(absolute, chip);
        added.append(absolute);
    }
    _refresh_reference_tray();
    _schedule_save();
    return added;
}

void AIImageChatWorkbench::choose_local_references() {
    // Asked before the dialog opens, so the user does not choose files in vain.
    if (_refused(READ_ONLY_ADD)) return;
    const QStringList chosen =
        prompts.choose_reference_files
            ? prompts.choose_reference_files(this, platform::dialog_start_folder(platform::UserFolder::pictures))
            : QStringList();
    if (!chosen.isEmpty()) add_reference_paths(chosen);
}

QStringList AIImageChatWorkbench::handle_dropped_mime(const QMimeData* data) {
    if (_refused(READ_ONLY_ADD)) return {};
    // Tested only after the read-only notice, so a refused drop is explained even when it brings
    // no data.
    if (!data) return {};
    return _take_references(ClipboardSnapshot::of(data));
}

// Serves both pasting and dropping. Files win over picture data; a bare picture is first written
// to a temporary file, because references are kept as paths.
QStringList AIImageChatWorkbench::_take_references(const ClipboardSnapshot& data) {
    const QStringList files = data.local_files();
    QStringList added;
    if (!files.isEmpty()) {
        // A full list is tested before anything is written, so no file is made for a picture that
        // could not be added.
        added = add_reference_paths(files);
    } else if (reference_paths_.size() < MAX_REFERENCE_IMAGES && temp_dir_) {
        const QImage image = data.image();
        // The folder is asked for only when there is a picture, since asking may be what creates
        // it.
        const QString folder = image.isNull() ? QString() : temp_dir_->path();
        if (!folder.isEmpty()) {
            // A fresh name for every paste, so pasting the same picture again does not overwrite a
            // file already in use as a reference.
            const QString name = QStringLiteral("pasted-%1.png")
                                     .arg(QUuid::createUuid().toString(QUuid::Id128));
            const QString target = QDir(folder).filePath(name);
            bool written = false;
            try {
                write_file_atomic(target, encode_png(image));
                written = true;
            } catch (const std::exception& failure) {
                page_logger().exception(LogLevel::Warning, QStringLiteral("Could not keep the pasted picture"),
                                        failure);
            }
            // Goes the ordinary way for files, so the limit, the duplicate test and the store
            // apply to pasted pictures as well.
            if (written) added = add_reference_paths({target});
        }
    }
    // One message at most: success first, then a clipboard that did not answer, then a full list.
    // Data that simply holds no picture passes in silence.
    if (!added.isEmpty()) {
        emit status_message(QStringLiteral("已添加 %1 张参考图").arg(added.size()));
    } else if (!data.answered()) {
        emit status_message(CLIPBOARD_NO_ANSWER_MESSAGE);
    } else if (reference_paths_.size() >= MAX_REFERENCE_IMAGES) {
        emit status_message(QStringLiteral("最多只能添加 %1 张参考图").arg(MAX_REFERENCE_IMAGES));
    }
    return added;
}

QStringList AIImageChatWorkbench::paste_reference_from_clipboard(const QMimeData* data) {
    if (_refused(READ_ONLY_PASTE)) return {};
    // Data handed in is used as it is; without it the system clipboard is read.
    return _take_references(data ? ClipboardSnapshot::of(data) : read_clipboard());
}

// With schedule set this is the user's action, which read-only mode refuses and a save follows.
// The page itself passes false when it clears or reloads the references.
void AIImageChatWorkbench::remove_reference(const QString& path, bool schedule) {
    if (schedule && _refused(READ_ONLY_REMOVE)) return;
    // The list and the map hold absolute paths, so the given one is brought into the same form
    // before the lookup.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    reference_paths_.removeAll(absolute);
    // An unknown path yields no chip, and then only the tray is refreshed. deleteLater matters
    // because the call may come from the chip's own signal.
    if (ReferenceImageChip* chip = reference_chips_.take(absolute)) {
        reference_row_->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    _refresh_reference_tray();
    if (schedule) _schedule_save();
}

void AIImageChatWorkbench::clear_references(bool schedule) {
    // Loops over a copy, since each call takes an entry out of reference_paths_.
    for (const QString& path : QStringList(reference_paths_)) remove_reference(path, false);
    if (schedule) _schedule_save();
}

// Brings the counter, the tray and the buttons in line with the list and the mode. It must follow
// every change of either.
void AIImageChatWorkbench::_refresh_reference_tray() {
    const int count = int(reference_paths_.size());
    reference_count_label->setText(QStringLiteral("参考图（%1/%2）").arg(count).arg(MAX_REFERENCE_IMAGES));
    reference_tray->setVisible(count > 0);
    // At the limit the four ways to add are disabled, while removing a picture stays possible on a
    // writable page.
    const bool can_add = !read_only_ && count < MAX_REFERENCE_IMAGES;
    for (QWidget* widget : std::initializer_list<QWidget*>{add_reference_tile, add_local_button,
                                                           library_reference_button, board_reference_button}) {
        widget->setEnabled(can_add);
    }
    for (ReferenceImageChip* chip : std::as_const(reference_chips_)) chip->remove_button->setEnabled(!read_only_);
}

// ----- base image -------------------------------------------------------------------------------

void AIImageChatWorkbench::set_base_image(const QString& path) {
    // An empty path and a file that no longer exists both clear the base image, so a draft that
    // names a deleted picture opens without one.
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
        selected_base_image_ = path;
        base_image_thumbnail->set_path(path);
        base_image_name_label->setText(QFileInfo(path).fileName());
        base_image_name_label->setToolTip(path);
        base_image_row->show();
    } else {
        selected_base_image_.clear();
        base_image_thumbnail->set_path({});
        base_image_name_label->clear();
        base_image_name_label->setToolTip({});
        base_image_row->hide();
    }
    // Returns at once during a load or a send, where loading_conversation_ is set.
    _schedule_save();
}

void AIImageChatWorkbench::clear_base_image() {
    // The test stands here and not in set_base_image, because loading a conversation must be able
    // to set the image on a read-only page.
    if (_refused(READ_ONLY_BASE)) return;
    set_base_image({});
}

// ----- recent prompts ---------------------------------------------------------------------------

void AIImageChatWorkbench::_refresh_recent_prompt_combo() {
    // Keeps the refilling from being taken for a choice by anyone listening to the box.
    const QSignalBlocker blocker(recent_prompt_combo);
    recent_prompt_combo->clear();
    // The heading row carries no data, by which _on_recent_prompt_chosen knows that it is not a
    // prompt.
    recent_prompt_combo->addItem(QStringLiteral("最近提示词"));
    for (const QString& prompt : std::as_const(recent_prompts_)) {
        // Only the text shown is cut: a prompt of 25 characters appears as 20 and an ellipsis,
        // while the item's data holds all of it.
        const QString shown =
            code_point_length(prompt) > 20 ? cut_code_points(prompt, 20) + QStringLiteral("…") : prompt;
        recent_prompt_combo->addItem(shown, prompt);
    }
    recent_prompt_combo->setCurrentIndex(0);
}

void AIImageChatWorkbench::_on_recent_prompt_chosen(int index) {
    if (!read_only_) {
        const QVariant prompt = recent_prompt_combo->itemData(index);
        if (prompt.isValid()) prompt_edit->setPlainText(prompt.toString());
    }
    const QSignalBlocker blocker(recent_prompt_combo);
    // Back to the heading row, so the box reads as a menu and the same prompt can be chosen again.
    recent_prompt_combo->setCurrentIndex(0);
}

void AIImageChatWorkbench::reuse_last_prompt() {
    if (read_only_ || recent_prompts_.isEmpty()) return;
    // The first entry is the newest, as _remember_prompt puts each prompt at the front.
    prompt_edit->setPlainText(recent_prompts_.first());
    prompt_edit->setFocus();
}

// ----- read-only state, show, close -------------------------------------------------------------

void AIImageChatWorkbench::_apply_read_only_state() {
    // The one place where the mode, the running turn and the open conversation are turned into
    // enabled and disabled controls. Being computed afresh from the present state, it can be
    // called at any time and in any order.
    const bool writable = !read_only_;
    const bool idle = !generation_running_;
    const bool open = current_conversation_id_.has_value();
    new_conversation_button->setEnabled(writable);
    rename_button->setEnabled(writable && open);
    delete_button->setEnabled(writable && open);
    // Read-only instead of disabled, so the text can still be selected and copied.
    prompt_edit->setReadOnly(!writable);
    clear_input_button->setEnabled(writable);
    recent_prompt_combo->setEnabled(writable && !recent_prompts_.isEmpty());
    reuse_prompt_button->setEnabled(writable && !recent_prompts_.isEmpty());
    clear_base_image_button->setEnabled(writable);
    // Locked while a turn runs, whereas the prompt stays open, so the next request can be written
    // in the meantime.
    _set_parameter_controls_enabled(writable && idle);
    advanced_button->setEnabled(writable);
    // start_generation tests the same three conditions again, so a call by another way than the
    // button is refused too.
    send_button->setEnabled(writable && idle && open);
    _refresh_reference_tray();
    _refresh_provider_buttons();
    // Reaches the cards now alive; bubbles built later are given the mode when they are made.
    for (AIImageResultCard* card : std::as_const(result_cards_)) card->set_read_only(read_only_);
    read_only_label->setText(read_only_ ? QStringLiteral("只读模式：可查看历史并导出已有结果") : QString());
    read_only_label->setVisible(read_only_);
}

void AIImageChatWorkbench::set_read_only(bool flag) {
    // Set before the steps below, so that a result arriving from now on is refused by _store_turn.
    // The waiting save and the running turn are stopped before the store changes its mode.
    read_only_ = flag;
    if (flag) save_timer_.stop();
    if (flag) _cancel_for_read_only();
    // A store that refuses the change is reported, and the page keeps the mode it was given.
    _guarded(QStringLiteral("切换 AI 生图写入模式"), [&] { storage_->set_writable(!flag); });
    _apply_read_only_state();
}

void AIImageChatWorkbench::showEvent(QShowEvent* event) {
    // The key may have changed while the page was hidden, so the status is read again each time it
    // is shown.
    refresh_provider_status();
    QWidget::showEvent(event);
}

// Closes in a fixed order: the running turn, the draft, the providers, the temporary folder, the
// store. A second close event does none of this again.
void AIImageChatWorkbench::closeEvent(QCloseEvent* event) {
    if (closed_) {
        QWidget::closeEvent(event);
        return;
    }
    // Set first, so that history batches and picture updates still waiting in the event loop
    // return without doing anything.
    closed_ = true;
    cancel_active_generation();
    save_timer_.stop();
    // A draft that cannot be saved is reported; the close goes on.
    if (!read_only_) save_current_conversation_state();
    for (AIImageProvider* slot : {gemini_provider_, mock_provider_}) {
        // Each slot has a try of its own, so that one provider failing to stop does not keep the
        // other from being stopped.
        try {
            if (slot) slot->shutdown();
        } catch (const std::exception& failure) {
            page_logger().exception(LogLevel::Warning, QStringLiteral("AI image provider shutdown failed"), failure);
        }
    }
    // Only after the draft was saved, because a base image or reference in it may still be a file
    // in this folder.
    temp_dir_.reset();
    // A store passed in by the caller stays open, as others may still be using it; in that case
    // owned_storage_ is empty.
    if (owned_storage_) {
        try {
            owned_storage_->close();
        } catch (const std::exception& failure) {
            page_logger().exception(LogLevel::Warning, QStringLiteral("Could not close the AI image store"), failure);
        }
    }
    QWidget::closeEvent(event);
}

}  // namespace qimu
