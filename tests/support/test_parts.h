#pragma once

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QMetaMethod>
#include <QMetaObject>
#include <QTest>

#include <vector>

namespace qimu::test {

// The command line of one part of a test program that CTest runs in parts (`QIMU_TEST_PART=i/n`,
// set by qimu_test_in_parts): the test functions in the order they are declared, dealt out in
// turn to the n parts, of which this run names the i-th. Dealt in turn, the long functions that
// a program declares side by side fall into different parts. The rows of a function stay
// together. A program started without the variable, or with arguments of its own, runs as asked.
class PartArguments {
public:
    PartArguments(int argc, char** argv, const QMetaObject& tests) {
        for (int i = 0; i < argc; ++i) arguments_ << QByteArray(argv[i]);
        const QList<QByteArray> part = qgetenv("QIMU_TEST_PART").split('/');
        const int index = part.value(0).toInt();
        const int parts = part.value(1).toInt();
        if (argc == 1 && parts > 0 && index >= 1 && index <= parts) {
            const QList<QByteArray> functions = test_functions(tests);
            for (qsizetype i = index - 1; i < functions.size(); i += parts) arguments_ << functions.at(i);
            // Without a function named, QtTest would run them all.
            empty_ = functions.size() < index;
        }
        for (QByteArray& argument : arguments_) pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
        argc_ = int(arguments_.size());
    }
    PartArguments(const PartArguments&) = delete;
    PartArguments& operator=(const PartArguments&) = delete;

    // A part left without functions (more parts than functions) runs nothing.
    bool empty() const { return empty_; }
    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }

    // The functions QtTest runs: private slots without arguments, but for the data functions and
    // the set-up and clean-up around them.
    static QList<QByteArray> test_functions(const QMetaObject& tests) {
        static const QList<QByteArray> around = {"initTestCase", "cleanupTestCase", "init", "cleanup"};
        QList<QByteArray> out;
        for (int i = tests.methodOffset(); i < tests.methodCount(); ++i) {
            const QMetaMethod method = tests.method(i);
            if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
                method.parameterCount() != 0)
                continue;
            const QByteArray name = method.name();
            if (name.endsWith("_data") || around.contains(name)) continue;
            out << name;
        }
        return out;
    }

private:
    QList<QByteArray> arguments_;
    std::vector<char*> pointers_;
    int argc_ = 0;
    bool empty_ = false;
};

}  // namespace qimu::test

// QTEST_MAIN for a program that CTest may run in parts.
#define QIMU_TEST_MAIN_IN_PARTS(TestObject)                                         \
    int main(int argc, char* argv[]) {                                              \
        ::qimu::test::PartArguments part(argc, argv, TestObject::staticMetaObject); \
        if (part.empty()) return 0;                                                 \
        QApplication app(part.argc(), part.argv());                                 \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                    \
        TestObject tc;                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                  \
        return QTest::qExec(&tc, part.argc(), part.argv());                         \
    }
