// RowWriter: writes rows as multi-row statements with the loader's failure
// rules, shared by the event batch writer and the alert flusher.
//
// A statement is `head`, then one `group` per row joined by "," (no blank),
// then `tail`; it binds `values_per_row` values per row, row after row, then
// the `trailing` values. One Write():
//   1. never sends a statement larger than the server takes: rows are cut
//      into pieces that fit its max_allowed_packet before anything is sent;
//   2. executes a piece; on failure logs `retrying` and executes the same
//      text with the same values once more at once;
//   3. when that second attempt fails for the values of the statement (a
//      kData status: a row the server refuses), writes each half of the
//      piece the same way, so that only the refused rows are lost; any other
//      failure (connection, missing table, missing right) gives the piece up;
//   4. logs every loss with `lost` ("%d" = rows lost, "%v" = the error);
//   5. never sends a piece again while the server may hold it: when an
//      attempt's link broke after it was sent (Status::MayHaveRun), it asks
//      the server with `count_stored` whether the piece's rows are there
//      and counts the piece as written if they are. When the server cannot
//      be reached for that question the piece is given up and logged as
//      lost, since sending it blind could store it twice; when the question
//      is refused (no SELECT right) the retry goes as in 2.
//
// Owned and called by one thread at a time; keeps its text and argument
// storage between calls so that a full write allocates nothing once warm.
#ifndef SURICATA_STORE_ROW_WRITER_H_
#define SURICATA_STORE_ROW_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/value.h"

namespace quorvane {

struct RowStatementShape {
  std::string_view head;
  std::string_view group;
  std::string_view tail;
  size_t values_per_row;
  std::string_view retrying;  // logged after a failed first attempt
  std::string_view lost;      // format with %d (rows) and %v (error)
  // Counts into *count the stored rows that carry the key of `row` (the
  // values of a statement's first row; every row of one Write shares its
  // key). `rows` is how many rows this Write holds, a bound for a search
  // among the newest rows. Null: no check, a retry is blind.
  Status (*count_stored)(Database* db, std::span<const DbValue> row, size_t rows,
                         uint64_t* count) = nullptr;
};

class RowWriter {
 public:
  explicit RowWriter(const RowStatementShape& shape) : shape_(shape) {}

  // Appends the values of row i to *args.
  using AppendRow = std::function<void(size_t i, std::vector<DbValue>* args)>;

  // Writes rows 0..n-1; `trailing` values follow the rows of every
  // statement. Returns the number of rows given up (also logged).
  size_t Write(Database* db, size_t n, const AppendRow& append_row,
               std::span<const DbValue> trailing);

  // The statement text for `rows` rows (built into reused storage).
  const std::string& Text(size_t rows);

 private:
  // Rows [lo, hi) of args_; `first` marks a piece as it was first cut.
  size_t WritePiece(Database* db, size_t lo, size_t hi, std::span<const DbValue> trailing,
                    bool first);
  Status ExecuteRows(Database* db, size_t lo, size_t hi, std::span<const DbValue> trailing);
  // Whether the failed attempt `failed` at rows [lo, hi) stored them after
  // all: asks the server when the attempt may have run. A check that gets
  // no answer returns false with its failure in *unanswered.
  bool Landed(Database* db, size_t lo, size_t hi, const Status& failed, Status* unanswered);

  RowStatementShape shape_;
  std::string text_;
  size_t text_rows_ = 0;
  size_t rows_ = 0;                // rows of the current Write
  size_t stored_ = 0;              // of them, rows known to be stored
  std::vector<DbValue> args_;     // every row's values, then the trailing ones
  std::vector<DbValue> scratch_;  // the values of one statement
};

}  // namespace quorvane

#endif  // SURICATA_STORE_ROW_WRITER_H_
