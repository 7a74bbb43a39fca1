// Fills a data folder's board store with a few boards for trying the catalogue by hand:
//   seed_boards DATA_ROOT [count=7]
// Boards are made through the store from the built-in templates and blank; the second is pinned
// and the last one goes to the trash.

#include <cstdio>

#include <QDir>
#include <QGuiApplication>

#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"

using namespace qimu;

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: seed_boards DATA_ROOT [count=7]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int count = argc > 2 ? std::max(2, std::atoi(argv[2])) : 7;
    QDir().mkpath(root);
    InspirationBoardRepository store(QDir(root).filePath(BOARD_DATABASE_NAME));
    const QStringList templates{QString(), QStringLiteral("builtin-trend-research"),
                                QStringLiteral("builtin-series-plan"), QStringLiteral("builtin-competitor-analysis")};
    const QStringList kinds{QStringLiteral("text"), QStringLiteral("color"), QStringLiteral("todo"),
                            QStringLiteral("material")};
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        const QString id = store.create_board(QStringLiteral("灵感板 %1").arg(i + 1), templates[i % templates.size()]);
        QVariantList cards;
        for (int k = 0; k <= i % 3; ++k) {
            QVariantMap card = new_card_record(kinds[(i + k) % kinds.size()]);
            card.insert(QStringLiteral("x"), 80 + k * 320);
            card.insert(QStringLiteral("y"), 80);
            cards << card;
        }
        store.add_items(id, cards);
        ids << id;
    }
    store.set_board_pinned(ids[1], true);
    store.trash_board(ids.last());
    std::printf("%lld boards, %lld in the trash\n", static_cast<long long>(store.boards().size()),
                static_cast<long long>(store.boards(QStringLiteral("trash")).size()));
    return 0;
}
