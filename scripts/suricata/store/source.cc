#include "store/source.h"

#include <vector>

#include "store/settings.h"
#include "util/log.h"
#include "util/time_point.h"

namespace quorvane {

int64_t registerSource(Database* db, const std::string& path) {
  int64_t sourceID = 0;
  std::vector<DbCell> row;
  const DbValue byPath[] = {DbValue::Text(path)};
  Status s = db->QueryRow("SELECT id FROM suricata_json WHERE path = ?", byPath, &row);
  if (s.IsNoRow()) {
    const TimePoint registered = NowUtc();
    const DbValue values[] = {DbValue::Text(path), DbValue::Time(registered),
                              DbValue::Time(registered)};
    int64_t id = 0;
    s = db->Execute(
        "INSERT INTO suricata_json (path, created_at, updated_at)\n            VALUES (?, ?, ?)",
        values, &id);
    if (!s.ok()) Fatal("failed to insert suricata_json source:", s);
    if (id <= 0) Fatal("failed to get suricata_json id:", Status::Error("no id was generated"));
    sourceID = id;
  } else if (!s.ok()) {
    Fatal(s);
  } else {
    Result<int64_t> id = row.empty() ? Result<int64_t>(Status::Error("no id column"))
                                     : WholeNumber(row[0], "id");
    if (!id.ok()) Fatal(id.status());
    sourceID = *id;
  }

  const DbValue mark[] = {DbValue::Time(NowUtc()), DbValue::Int(sourceID)};
  s = db->Execute("UPDATE suricata_json SET is_scanning = 1, updated_at = ? WHERE id = ?", mark);
  if (!s.ok()) Println("failed to update scanning flag:", s);
  return sourceID;
}

void clearScanningMark(Database* db, int64_t sourceID) {
  const DbValue clear[] = {DbValue::Time(NowUtc()), DbValue::Int(sourceID)};
  (void)db->Execute("UPDATE suricata_json SET is_scanning = 0, updated_at = ? WHERE id = ?",
                    clear);
}

}  // namespace quorvane
