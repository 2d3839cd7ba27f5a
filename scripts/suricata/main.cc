// The loader: follows the EVE log and stores every decodable line as a row
// of suricata_data, aggregates alert lines per signature into
// suricata_alert, and keeps its source row in suricata_json. No arguments;
// settings come from the database, credentials from the web application's
// environment file. Log lines go to standard error.
//
// The data goes one way: file → follower → decoder → batch / aggregates →
// database. This file is the narrative: start-up, receive loop, shutdown.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "alerts/alert_flusher.h"
#include "alerts/alert_table.h"
#include "alerts/flush_timer.h"
#include "ingest/batch_writer.h"
#include "ingest/event_decoder.h"
#include "ingest/follower.h"
#include "ingest/signal_watcher.h"
#include "ingest/suricata_log.h"
#include "store/credentials.h"
#include "store/settings.h"
#include "store/source.h"
#include "util/command_line.h"
#include "util/job_thread.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/stop_signal.h"

using namespace quorvane;

int main(int argc, char** argv) {
  if (argc > 1) return AnswerCommandLine(argc, argv);  // prints, starts nothing
  // Start-up, in this order. A fatal failure ends the process at once with
  // status 1; until the signal watcher is set up, SIGINT and SIGTERM keep
  // their default effect and end it at once too.
  auto table = std::make_unique<AlertTable>();  // alerts and alertsMu, empty
  std::unique_ptr<Database> db = openDB();

  SuricataConfig cfg;
  Status err = LoadConfig(db.get(), &cfg);
  if (!err.ok()) {
    Println("Failed to load config from database, reverting to defaults. Error: ", err);
  }
  ReplaceUnusableSettings(&cfg);
  const int64_t BATCHSIZE = cfg.BatchSize;
  const std::chrono::nanoseconds ALERTFLUSHTIME = std::chrono::seconds(cfg.AlertFlushTime);
  const std::string SURICATAEVEPATH = cfg.SuricataEvePath;

  const int64_t sourceID = registerSource(db.get(), SURICATAEVEPATH);

  // A file already there is followed from its end; one that turns up while
  // we wait is read from its first line.
  bool waited = false;
  struct stat st;
  while (stat(SURICATAEVEPATH.c_str(), &st) != 0) {
    sleep(1);
    waited = true;
  }
  // Only a regular file is followed: anything else at the path counts as
  // not there yet, and the follower waits for the file (and says why).
  if (!S_ISREG(st.st_mode)) waited = true;
  Follower::StartPosition loc;
  loc.offset = 0;
  loc.whence = waited ? Follower::Whence::kStart : Follower::Whence::kEnd;
  Result<std::unique_ptr<Follower>> tailedFile = Follower::Start(SURICATAEVEPATH, loc);
  if (!tailedFile.ok()) Fatal(tailedFile.status());

  StopSignal stop;
  Status watching = StartSignalWatcher(&stop);
  if (!watching.ok()) Fatal(watching);

  Ticker ticker(ALERTFLUSHTIME);
  FlushTimer flush_timer(&ticker, table.get(), db.get(), BATCHSIZE, &stop);

  // Two batches, allocated once: the receive loop decodes into one while
  // the writer thread writes the other. A record takes its line's bytes,
  // and the next line is read into the buffer the slot held, so that text
  // storage is reused from one batch to the next. The writer runs the
  // database side of the loop (event batches and the alert size check's
  // flushes) one statement after the other, in the order the loop hands
  // them over.
  std::vector<SuricataLog> batches[2] = {std::vector<SuricataLog>(static_cast<size_t>(BATCHSIZE)),
                                         std::vector<SuricataLog>(static_cast<size_t>(BATCHSIZE))};
  uint64_t written_by[2] = {0, 0};  // the writer's ticket for each batch
  int filling = 0;
  size_t held = 0;
  EventDecoder decoder;
  BatchWriter batch_writer(&stop);
  AlertFlusher alert_flusher(&stop);
  JobThread writer;
  std::string line;

  // The receive loop.
  bool look_failed = false;
  for (;;) {
    Follower::Next next = (*tailedFile)->NextLine(&stop, &line);
    if (next == Follower::Next::kStopped) break;
    if (next == Follower::Next::kLookFailed) {
      look_failed = true;
      break;
    }
    if (next == Follower::Next::kEnded) {
      stop.Wait();  // no more lines; flushes go on until the stop
      break;
    }
    SuricataLog& entry = batches[filling][held];
    if (!decoder.decodeEventLine(&line, sourceID, &entry)) continue;
    // Only an alert line adds to the pending aggregates, so only after one
    // can their count have reached the batch size (the timer only drains).
    bool alerted = false;
    if (const JsonObject* alertData = decoder.alertData()) {
      recordAlert(table.get(), entry.SignatureID, *alertData, entry.Timestamp);
      alerted = true;
    }
    ++held;
    if (static_cast<int64_t>(held) >= BATCHSIZE) {
      std::span<const SuricataLog> full(batches[filling].data(), held);
      written_by[filling] = writer.Post([&, full] { batch_writer.insertBatch(full, db.get()); });
      filling ^= 1;
      held = 0;
      // What the slots gave back for long lines goes back to the system.
      if (decoder.TakeHeapTrimDue()) ReturnFreedMemory();
      // While the database holds the writer, the loop waits here with both
      // batches full, reading nothing more.
      writer.AwaitDone(written_by[filling]);
    }
    if (alerted && static_cast<int64_t>(PendingSignatures(table.get())) >= BATCHSIZE) {
      writer.Post([&, drained = DrainAlerts(table.get())]() mutable {
        alert_flusher.WriteDrained(table.get(), std::move(drained), db.get(), BATCHSIZE);
      });
    }
  }

  // The orderly shutdown: the writer's batch first, then the one being
  // filled, then the alerts. After a failed look at the path (its fatal
  // line is logged) the loader ends with status 1, but first stores what
  // it has read, as a stop would, waiting for the database if need be, and
  // leaves the scanning mark set.
  if (!look_failed) Println("Flushing remaining data before exit...");
  writer.Finish();
  batch_writer.insertBatch({batches[filling].data(), held}, db.get());
  alert_flusher.flushAlerts(table.get(), db.get(), BATCHSIZE);
  if (look_failed) {
    stop.Close();  // ends the flush timer
    flush_timer.Join();
    _exit(1);
  }
  clearScanningMark(db.get(), sourceID);
  ticker.Stop();
  // A flush the timer thread began before the stop still holds aggregates
  // it drained; let it finish before the handle goes away.
  flush_timer.Join();
  db->Close();
  // The follower and the signal watcher are not waited for.
  _exit(0);
}
