// The cloud service as a small program of its own, for trying the desktop in cloud account mode by
// hand: browser sign-in (the sign-in page sends the browser straight back to the callback), the
// account, a wallet of 500 credits with 20 reserved, sign-out, and analysis jobs. Odd-numbered jobs
// settle with a report made by the local demo provider; even-numbered ones run until cancelled.
// Every request is printed. Usage: fake_commercial_service [seconds to run, default 1800]

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>
#include <map>
#include <mutex>

#include "ai/services/local_mock_provider.h"
#include "core/json.h"
#include "fake_http_server.h"

using namespace qimu;
using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

namespace {

// Guards both the job table and the counter; the handlers that create, read and cancel jobs take
// it before touching either.
std::mutex jobs_mutex;
// Holds, by job id, the complete body that a status request answers with.
std::map<QString, Json> jobs;
int job_count = 0;

void print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    // Flushing after each line shows it at once even when the output goes to a pipe or file, where
    // it would otherwise stay in the buffer.
    std::fflush(stdout);
}

FakeResponse reply(const Json& body) { return FakeResponse::json(200, to_json_text(body)); }

// Rebuilds an analysis request from the posted payload. A missing module key becomes "trend", and
// text inputs that are not strings are skipped.
Json report_for(const Json& payload) {
    AnalysisRequestFields fields;
    fields.module_key = from_std(payload.value("module_key", std::string("trend")));
    if (payload.contains("text_inputs") && payload["text_inputs"].is_object())
        for (auto it = payload["text_inputs"].begin(); it != payload["text_inputs"].end(); ++it)
            if (it.value().is_string()) fields.text_inputs.emplace_back(from_std(it.key()), from_std(it.value()));
    Json report = LocalMockAnalysisProvider().analyze(AnalysisRequest(fields)).to_dict();
    // Overwrites the provider's demo flag and disclaimer, so the report reads as a real result on
    // the desktop.
    report["is_mock"] = false;
    report["provider_disclaimer"] = "";
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // An argument that is not a number converts to 0, which ends the program as soon as the event
    // loop runs.
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1800;
    FakeHttpServer server;
    const auto log = [](const RecordedRequest& request) {
        print(QString::fromUtf8(request.method + ' ' + request.path()));
    };

    server.handle("GET", "/oauth/authorize", [&](const RecordedRequest& request) {
        log(request);
        const QUrlQuery query(QUrl(QString::fromUtf8(request.target)).query());
        // The address arrives percent-encoded inside another address, so it must be fully decoded
        // before it can be parsed as a URL.
        QUrl back(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QUrlQuery answer;
        answer.addQueryItem(QStringLiteral("code"), QStringLiteral("fake-code"));
        // The state goes back as received, which lets the client match the answer to the sign-in
        // it started.
        answer.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state")));
        back.setQuery(answer);
        return FakeResponse::redirect(back.toEncoded());
    });
    // Exchanging a code and refreshing give the same fixed tokens; the request body is not read.
    for (const char* path : {"/oauth/token", "/auth/refresh"}) {
        server.handle("POST", QString::fromLatin1(path), [&](const RecordedRequest& request) {
            log(request);
            return reply(Json{{"access_token", std::string(40, 'a')},
                              {"refresh_token", std::string(40, 'r')},
                              {"access_expires_in", 900}});
        });
    }
    server.handle("GET", "/me", [&](const RecordedRequest& request) {
        log(request);
        return reply(Json{{"id", "acct_demo"}, {"email", "demo@example.com"}});
    });
    // The figures are constants that agree with each other, 500 - 20 = 480. Running or cancelling
    // jobs does not change them.
    server.handle("GET", "/ai/wallet", [&](const RecordedRequest& request) {
        log(request);
        return reply(Json{{"balance", 500},
                          {"reserved_balance", 20},
                          {"available_balance", 480},
                          {"credit_type", "ai_credit"},
                          {"ai_enabled", true}});
    });
    server.handle("GET", "/ai/catalog", [&](const RecordedRequest& request) {
        log(request);
        return reply(Json{{"models", Json::array({Json{{"model_code", "fake-model"}}})}});
    });
    server.handle("POST", "/auth/logout", [&](const RecordedRequest& request) {
        log(request);
        return reply(Json::object());
    });
    server.handle("POST", "/ai/jobs", [&](const RecordedRequest& request) {
        log(request);
        const Json body = parse_json(request.body);
        std::lock_guard lock(jobs_mutex);
        // The counter is raised under the lock and before its parity is tested, so job1 settles
        // and job2 keeps running.
        const QString id = QStringLiteral("job%1").arg(++job_count);
        const bool settles = job_count % 2 == 1;
        Json job{{"job_id", to_std(id)}, {"status", settles ? "settled" : "running"}};
        if (settles) {
            job["model_code"] = "fake-model";
            job["estimated_credits"] = 12;
            job["actual_credits"] = 9;
            job["result"] = Json{{"report", report_for(body.value("payload", Json::object()))}};
        }
        jobs[id] = job;
        print(QStringLiteral("  created %1 (%2)").arg(id, settles ? QStringLiteral("settles") : QStringLiteral("runs until cancelled")));
        // The answer says "queued" although the stored job is already settled or running; the
        // client learns the real state from its first status request.
        return reply(Json{{"job_id", to_std(id)}, {"status", "queued"}});
    });
    // Paths are registered one by one for job1 to job50 before any job exists, so reading an id
    // not yet created gives 404. The id is captured by value because it ends with each pass of the
    // loop.
    for (int n = 1; n <= 50; ++n) {
        const QString id = QStringLiteral("job%1").arg(n);
        server.handle("GET", QStringLiteral("/ai/jobs/") + id, [id](const RecordedRequest&) {
            std::lock_guard lock(jobs_mutex);
            const auto found = jobs.find(id);
            return found == jobs.end() ? FakeResponse::json(404, "{}") : reply(found->second);
        });
        server.handle("POST", QStringLiteral("/ai/jobs/") + id + QStringLiteral("/cancel"),
                      [id, log](const RecordedRequest& request) {
                          log(request);
                          std::lock_guard lock(jobs_mutex);
                          // Replaces the whole record, so later status requests show the job as
                          // cancelled and without a result.
                          jobs[id] = Json{{"job_id", to_std(id)}, {"status", "cancelled"}};
                          print(QStringLiteral("  cancelled %1").arg(id));
                          return reply(jobs[id]);
                      });
    }
    // Printed as NAME=value, so the line can be used directly as the desktop's environment
    // setting.
    print(QStringLiteral("QIMU_COMMERCIAL_SERVER_URL=") + server.base());
    // When the time is up the timer ends the event loop, and main returns through exec().
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
