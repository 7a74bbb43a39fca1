// Stand-in for the `qimu` program in the capture tests: it runs the native-messaging host exactly
// as the program does, forwards a request to a running desktop as a second start would, and
// plays a desktop that records its start when the host launches it with a draft.

#include <cstdio>
#include <thread>

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QStringList>

#include "capture/capture_service.h"
#include "capture/native_messaging_host.h"

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    const QByteArray port = qgetenv("QIMU_TEST_CAPTURE_PORT");
    if (!port.isEmpty()) qimu::capture_testing::set_capture_port(static_cast<quint16>(port.toUInt()));

    if (arguments.value(0) == QLatin1String("--capture-draft")) {
        QFile record(QDir(qimu::capture_data_dir()).filePath(QStringLiteral("fake_desktop_starts.txt")));
        if (!record.open(QIODevice::Append)) return 2;
        record.write(arguments.value(1).toUtf8() + '\n');
        record.close();
        const int linger_ms = qEnvironmentVariableIntValue("QIMU_TEST_FAKE_DESKTOP_MS");
        if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
        return 0;
    }
    if (arguments.value(0) == QLatin1String("--forward")) {
        // --forward TYPE PATH ACTIVATE
        const bool delivered = qimu::forward_to_running(arguments.value(2), arguments.value(3) != QLatin1String("0"),
                                                        2.0, QStringLiteral("trace-helper"), arguments.value(1));
        std::printf("%s\n", delivered ? "delivered" : "not-delivered");
        return delivered ? 0 : 1;
    }
    if (qimu::is_native_messaging_invocation(arguments)) {
        const int deadline_ms = qEnvironmentVariableIntValue("QIMU_TEST_NATIVE_DEADLINE_MS");
        if (deadline_ms > 0) qimu::native_host_testing::set_message_deadline_ms(deadline_ms);
        const int code = qimu::native_messaging_main(QStringLiteral("test"), arguments);
        if (qEnvironmentVariableIsSet("QIMU_TEST_REPORT_PEAK_RSS")) {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            std::fprintf(stderr, "peak_rss_kb=%ld\n", usage.ru_maxrss);
        }
        return code;
    }
    return 3;
}
