// RowWriter: writes rows as multi-row statements with the loader's failure
// rules, shared by the event batch writer and the alert flusher. It alone
// decides whether a statement's rows have landed.
//
// A statement is `head`, then one `group` per row joined by "," (no blank),
// then `tail`; it binds `values_per_row` values per row, row after row, then
// the `trailing` values. One Write():
//   1. never sends a statement larger than the server takes: rows are cut
//      into pieces that fit its max_allowed_packet before anything is sent;
//   2. executes a piece; on failure logs `retrying` and executes the same
//      text with the same values once more at once;
//   3. holds a piece that fails because the server cannot be reached or
//      takes no writes now (a kUnavailable status): it logs once that the
//      database is unavailable, then tries again with a capped exponential
//      back-off for as long as that lasts, and logs how long it lasted once
//      a try succeeds. Meanwhile the calling thread waits, so the caller
//      reads nothing more and memory stays flat;
//   4. tries a piece refused for now (kTransient: deadlock, lock wait
//      timeout) again with back-off, up to `transient_tries` times;
//   5. when an attempt fails for the values of the statement (kInvalidData: a row
//      the server refuses), writes each half of the piece the same way, so
//      that only the refused rows are lost; any other failure (missing
//      table, column or right) gives the piece up;
//   6. never sends a piece again while the server may hold it: after an
//      attempt that may have run (Delivery::kMayHaveRun) it asks the server
//      with `settle` whether the rows are there, holding as in 3 until the
//      server answers, and counts the piece as written if they are; a
//      refused question (no SELECT right) leaves only the plain retry; an
//      answer that cannot tell (another writer changed the same rows
//      meanwhile) reports the rows as of unknown fate;
//   7. logs every loss with `lost` ("%d" = rows lost, "%v" = the error).
//
// Stopping: once `stop` is closed, a held piece gets one last try; if that
// fails the piece is given up with `lost`, or, when its statement may have
// run and the server could not be asked, reported apart as rows whose fate
// is unknown. A server that stalls does not hold this for ever: the handle
// ends its statements once the stop's grace period is over
// (Database::EndStatementsAfterStop), and they fail as above.
//
// Owned and called by one thread at a time; keeps its text and argument
// storage between calls so that a full write allocates nothing once warm.
#ifndef SURICATA_STORE_ROW_WRITER_H_
#define SURICATA_STORE_ROW_WRITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.h"
#include "store/value.h"
#include "util/stop_signal.h"

namespace quorvane {

// What a writer knows of the table around the statement it sends.
struct WriteMark {
  int64_t last_id = 0;  // highest id it generated, 0 when unknown
  // What `baseline` read right before the statement was sent; empty when
  // it was not read.
  std::vector<DbCell> before;
};

// What the server tells of the rows of a statement that may have run.
struct SettleOutcome {
  enum class Fate {
    kStored,     // every row is in the table: nothing is sent again
    kNotStored,  // none is: the statement may be sent again
    kUnknown,    // the question failed (`why`): asked again while the
                 // server is away, else only the blind retry is left
    kUndecided,  // the answer fits neither (`why`): another writer changed
                 // the same rows; reported as of unknown fate, not sent again
  };
  static SettleOutcome Stored() { return {Fate::kStored, Status::OK()}; }
  static SettleOutcome NotStored() { return {Fate::kNotStored, Status::OK()}; }
  static SettleOutcome Unknown(Status why) { return {Fate::kUnknown, std::move(why)}; }
  static SettleOutcome Undecided(std::string why) {
    return {Fate::kUndecided, Status::Error(std::move(why))};
  }

  Fate fate;
  Status why;
};

struct RowStatementShape {
  std::string_view head;
  std::string_view group;
  std::string_view tail;
  size_t values_per_row;
  std::string_view retrying;  // logged after a failed first attempt
  std::string_view lost;      // format with %d (rows) and %v (error)
  std::string_view unit;      // what a row is called in the holding lines
  // Tells whether the rows of a statement that may have run are in the
  // table: `rows` holds their values (values_per_row each). Null: no
  // question is asked and the retry is blind.
  SettleOutcome (*settle)(Database* db, std::span<const DbValue> rows,
                          const WriteMark& mark) = nullptr;
  // Reads into *before, right before each statement is sent, what `settle`
  // compares the table with. Null: nothing is read. When the server cannot
  // be reached the statement is not sent (held as in 3); when the read is
  // refused the statement goes without it.
  Status (*baseline)(Database* db, std::span<const DbValue> rows,
                     std::vector<DbCell>* before) = nullptr;
  // Rows of suricata_data: the metrics count them as event rows (held,
  // lost, statement time); otherwise as alert counts.
  bool event_rows = false;
};

struct RetryPolicy {
  std::chrono::milliseconds first_pause{100};
  // Also how long rows may wait after the server is back.
  std::chrono::milliseconds longest_pause{500};
  int transient_tries = 10;
  std::chrono::seconds report_every{60};  // while holding
};

// Told, on the writer's thread, of the rows of each attempt right before it
// is sent (with what the baseline read), and of each piece's rows once they
// are stored or given up; so that a journal outside the process can tell,
// after a kill, what was under way.
class RowWriteObserver {
 public:
  virtual ~RowWriteObserver() = default;
  virtual void Sending(std::span<const DbValue> rows, const WriteMark& mark) = 0;
  virtual void Decided(std::span<const DbValue> rows) = 0;
};

class RowWriter {
 public:
  // `stop` may be null: then nothing ends a hold.
  RowWriter(const RowStatementShape& shape, StopSignal* stop, RetryPolicy policy = {})
      : shape_(shape), stop_(stop), policy_(policy) {}

  // Appends the values of row i to *args.
  using AppendRow = std::function<void(size_t i, std::vector<DbValue>* args)>;

  // Writes rows 0..n-1; `trailing` values follow the rows of every
  // statement. Returns the number of rows given up (also logged).
  size_t Write(Database* db, size_t n, const AppendRow& append_row,
               std::span<const DbValue> trailing);

  // The statement text for `rows` rows (built into reused storage).
  const std::string& Text(size_t rows);

  // What this writer knows of the table since its last statement.
  const WriteMark& mark() const { return mark_; }

  // `observer` (may be null) is told of every attempt from now on.
  void SetObserver(RowWriteObserver* observer) { observer_ = observer; }

 private:
  class Hold;

  // Rows [lo, hi) of args_; `first` marks a piece as it was first cut.
  size_t WritePiece(Database* db, size_t lo, size_t hi, std::span<const DbValue> trailing,
                    bool first);
  // One attempt, settled: OK when the rows are stored. When the attempt
  // may have run, waits in `hold` until the server tells; *unsettled is set
  // when it could not before the stop.
  Status Send(Database* db, size_t lo, size_t hi, std::span<const DbValue> trailing, Hold* hold,
              bool* unsettled);
  std::span<const DbValue> Rows(size_t lo, size_t hi) const;
  // Adds a loss just logged to the metrics.
  void CountLoss(size_t rows, bool unknown_fate) const;

  RowStatementShape shape_;
  StopSignal* stop_;
  RowWriteObserver* observer_ = nullptr;
  RetryPolicy policy_;
  WriteMark mark_;
  std::string text_;
  size_t text_rows_ = 0;
  size_t rows_ = 0;               // rows of the current Write
  std::vector<DbValue> args_;     // every row's values, then the trailing ones
  std::vector<DbValue> scratch_;  // the values of one statement
};

}  // namespace quorvane

#endif  // SURICATA_STORE_ROW_WRITER_H_
