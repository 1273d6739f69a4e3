// The sale (POST /invoices) and the offline sync (POST /invoices/sync): the guard, the record,
// the sale service, the answer. The guard and the record run on a worker of the writes' checks;
// the sale itself on the database writer, sharing commits with the sales queued beside it
// (Placement::grouped_writing); a new sale's answer is read back on such a worker once that commit
// has happened.
#include "routers/invoices.hpp"

#include "framework/json/optional.hpp"
#include "framework/log/log.hpp"
#include "framework/records/record.hpp"
#include "routers/deps.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/sale/sale_service.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentill::routers {

namespace {

// Elements of an offline batch stored in one turn on the writer: other desks' sales take their
// turn between such steps, so a long batch never holds them for long.
constexpr std::size_t kSyncStep = 32;
// The result of an element whose sale was made but whose shared commit then failed.
constexpr const char* kSyncNotStored = "تعذر حفظ هذه الفاتورة، أعد مزامنتها";

struct SyncRun {
  std::vector<schemas::InvoiceCreate> batch;
  std::optional<models::User> user;  // read once, inside the first step's transaction
  std::size_t next = 0;              // the first element not yet stored
  sale_service::SyncedBatch synced;  // results so far, and the sales that have been committed
  db::SessionOpener open;            // for the alerts' switches, once every step's commit is known
  const telegram_alerts::Runtime* telegram = nullptr;  // what the alerts go out on
};

http::Response sync_step(http::Request& req, const std::shared_ptr<SyncRun>& run);

// The batch's answer once no step follows: one result per element, those never reached marked
// to be sent again (the server stopped first); the alerts of its new sales start with it.
http::Response answer_batch(http::Request& req, const std::shared_ptr<SyncRun>& run) {
  for (std::size_t i = run->next; i < run->batch.size(); ++i) {
    run->synced.results.push_back(
        {{"status", "error"}, {"offline_uuid", json::or_null(run->batch[i].offline_uuid)}, {"detail", http::kStoppingDetail}});
  }
  run->next = run->batch.size();
  return http::after_off_loop<http::Response>(
      req,
      [run] {
        sale_service::start_batch_alerts(run->synced, *run->user, run->open, *run->telegram);
        return http::json_response(run->synced.results);
      },
      [](http::Response answer) { return answer; }, http::Pool::write_reads);
}

// The step's results go into the batch's: when its commit failed, an element answered with an
// invoice keeps it only if the file holds that invoice under its offline id (stored before, by
// this batch's earlier steps or by another request); the rest are marked to be synced again.
http::Response take_step(http::Request& req, const std::shared_ptr<SyncRun>& run, sale_service::SyncedBatch& step,
                         std::size_t end, bool committed,
                         const std::map<std::string, std::int64_t>& stored) {
  for (auto& result : step.results) {
    if (!committed && result["status"] == "ok") {
      const auto held = result["offline_uuid"].is_string() ? stored.find(result["offline_uuid"].get<std::string>())
                                                            : stored.end();
      if (held != stored.end()) {
        result["id"] = held->second;
      } else {
        result = {{"status", "error"}, {"offline_uuid", result["offline_uuid"]}, {"detail", kSyncNotStored}};
      }
    }
    run->synced.results.push_back(std::move(result));
  }
  if (committed) {
    for (auto& sale : step.recorded) run->synced.recorded.push_back(std::move(sale));
  }
  run->next = end;
  if (run->next < run->batch.size()) return sync_step(req, run);
  // The alerts and the answer only once every step's commit is known.
  return answer_batch(req, run);
}

// Stores the next step's elements, in the writer's shared transaction; once their commit is known
// the next step is queued behind the writes that came meanwhile, and after the last one the batch
// is answered.
http::Response store_step(http::Request& req, const std::shared_ptr<SyncRun>& run) {
  const std::size_t begin = run->next;
  const std::size_t end = std::min(run->batch.size(), begin + kSyncStep);
  auto step = std::make_shared<sale_service::SyncedBatch>();
  sale_service::sync_offline_invoices(req.db(), *run->user, run->batch, begin, end, *step);
  return http::after_commit([&req, run, step, end](bool committed) -> http::Response {
    if (committed) return take_step(req, run, *step, end, true, {});
    // Which offline ids the file holds now, read apart from the failed transaction.
    std::vector<std::string> answered;
    for (const auto& result : step->results) {
      if (result["status"] == "ok" && result["offline_uuid"].is_string()) answered.push_back(result["offline_uuid"]);
    }
    if (answered.empty()) return take_step(req, run, *step, end, false, {});
    using Stored = std::map<std::string, std::int64_t>;
    return http::after_off_loop<Stored>(
        req,
        [&req, answered] {
          Stored stored;
          try {
            stored = sale_service::stored_offline_invoices(req.db(), answered);
          } catch (const std::exception& e) {
            // None then counts as stored: sending again is safe through the offline ids.
            log::error(std::string("offline sync: reading what a failed commit left stored failed: ") + e.what());
          }
          req.close_db();
          return stored;
        },
        [&req, run, step, end](const Stored& stored) { return take_step(req, run, *step, end, false, stored); },
        http::Pool::write_reads);
  });
}

http::Response sync_step(http::Request& req, const std::shared_ptr<SyncRun>& run) {
  // A stop ends the batch at its next step, answered with what the earlier steps stored.
  return http::in_shared_write([&req, run] { return store_step(req, run); },
                               [&req, run] { return answer_batch(req, run); });
}

}  // namespace

void register_sale_routes(http::Router& router, const db::SessionOpener& open,
                          const telegram_alerts::Runtime& telegram) {
  // The write lock is taken before the sale's first read and the user is read again inside it,
  // so a sale's checks and writes never interleave with another sale's.
  router.post("/invoices", deps::grouped_writing(deps::get_current_user, deps::body_of(schemas::InvoiceCreate::record),
                                                 [open, &telegram](http::Request& req, const models::User& caller,
                                                        const schemas::InvoiceCreate& in) -> http::Response {
    auto user = std::make_shared<const models::User>(caller);
    auto sale = std::make_shared<const sale_service::RecordedSale>(sale_service::record_sale(req.db(), *user, in));
    // Answered only once the shared commit has stored the sale, off the writer, on the workers of
    // the writes' checks: the slow workers may be held by a PDF or a Telegram call, the readers
    // by other clients' long reads.
    return http::after_off_loop<http::Response>(
        req,
        [&req, &telegram, user, sale, open] {
          http::Response answer =
              http::json_response(sale_service::alert_and_answer(req.db(), *sale, *user, open, telegram));
          req.close_db();
          return answer;
        },
        [](http::Response answer) { return answer; }, http::Pool::write_reads);
  }));

  // The batch is read on a worker of the checks; its steps then take their turns on the writer.
  router.post("/invoices/sync",
              deps::grouped_writing(
                  deps::get_current_user,
                  [open, &telegram](http::Request& req) {
                    auto run = std::make_shared<SyncRun>();
                    run->open = open;
                    run->telegram = &telegram;
                    run->batch = records::parse_body_list(schemas::InvoiceCreate::record(), req.json());
                    return run;
                  },
                  [](http::Request& req, const models::User& caller, const std::shared_ptr<SyncRun>& run) {
                    run->user = caller;  // checked once, inside the first step's transaction
                    return store_step(req, run);
                  }));
}

}  // namespace zentill::routers
