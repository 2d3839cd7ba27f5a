#include "store/source.h"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "store/settings.h"
#include "util/log.h"
#include "util/time_point.h"

namespace quorvane {

namespace {

// The insert below leaves no second row of a path to choose from; of rows
// duplicated before it, the first the server returns is taken.
constexpr std::string_view kLookup = "SELECT id FROM suricata_json WHERE path = ?";

// Creates the row only while the path has none, with the next id after
// every id in use (also one still carried by event rows of a deleted
// source). Two loaders that register the same path at once compute the
// same id, so only one insert can stand: on one server the other fails on
// the key or a deadlock, on a cluster its commit fails certification; it
// then finds the winner's row. An id from the table's counter would differ
// per node and let both stand.
constexpr std::string_view kInsert =
    "INSERT INTO suricata_json (id, path, created_at, updated_at)\n"
    "            SELECT GREATEST(COALESCE(MAX(id), 0),\n"
    "                            COALESCE((SELECT MAX(json_id) FROM suricata_data), 0)) + 1,\n"
    "                   ?, ?, ?\n"
    "            FROM suricata_json HAVING COALESCE(SUM(path = ?), 0) = 0";

// A race lost to another loader costs one more lookup; this many in a row
// mean something else is wrong.
constexpr int kRegistrationTries = 50;

bool LostRace(const Status& s) {
  return s.IsTransient() || s.error_number() == 1062;  // ER_DUP_ENTRY
}

void PauseAfterLostRace() {
  thread_local std::minstd_rand random(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> spread(10, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(spread(random)));
}

}  // namespace

int64_t registerSource(Database* db, const std::string& path) {
  int64_t sourceID = 0;
  const DbValue by_path[] = {DbValue::Text(path)};
  for (int attempt = 1;; ++attempt) {
    std::vector<DbCell> row;
    Status s = db->QueryRow(kLookup, by_path, &row);
    if (s.ok()) {
      Result<int64_t> id =
          row.empty() ? Result<int64_t>(Status::Error("no id column")) : WholeNumber(row[0], "id");
      if (!id.ok()) Fatal(id.status());
      sourceID = *id;
      break;
    }
    if (!s.IsNotFound()) Fatal(s);
    if (attempt > kRegistrationTries) {
      Fatal("failed to insert suricata_json source:",
            Status::Error("the row was neither found nor created"));
    }
    const TimePoint registered = NowUtc();
    const DbValue values[] = {DbValue::Text(path), DbValue::Time(registered),
                              DbValue::Time(registered), DbValue::Text(path)};
    s = db->Execute(kInsert, values);
    if (LostRace(s)) {
      PauseAfterLostRace();
    } else if (!s.ok()) {
      Fatal("failed to insert suricata_json source:", s);
    }
    // Inserted or not, the next lookup finds the path's row.
  }

  const DbValue mark[] = {DbValue::Time(NowUtc()), DbValue::Int(sourceID)};
  Status s =
      db->Execute("UPDATE suricata_json SET is_scanning = 1, updated_at = ? WHERE id = ?", mark);
  if (!s.ok()) Println("failed to update scanning flag:", s);
  return sourceID;
}

void clearScanningMark(Database* db, int64_t sourceID) {
  const DbValue clear[] = {DbValue::Time(NowUtc()), DbValue::Int(sourceID)};
  (void)db->Execute("UPDATE suricata_json SET is_scanning = 0, updated_at = ? WHERE id = ?", clear);
}

}  // namespace quorvane
