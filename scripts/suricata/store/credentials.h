// Start-up of the database: the credentials from the web application's
// environment file and the one checked database handle of the process.
// Both run once, on the main thread, before any other thread exists (they
// change the process environment). Neither returns on failure: each logs
// its fatal line and exits with status 1.
#ifndef SURICATA_STORE_CREDENTIALS_H_
#define SURICATA_STORE_CREDENTIALS_H_

#include <memory>
#include <string>

#include "store/database.h"
#include "util/status.h"

namespace quorvane {

inline constexpr char kCredentialsPath[] = "/var/www/html/quorvane/.env";

struct DbCredentials {
  std::string user;  // DB_USERNAME, empty when unset
  std::string pass;  // DB_PASSWORD, empty when unset
};

// Loads the environment file at `path` and sets each of its keys that the
// process environment does not hold yet; a variable already present keeps
// its value, even an empty one. On a failed load (missing, unreadable, bad
// syntax) nothing is set and the status says why.
Status ExportEnvFile(const std::string& path);

// ExportEnvFile, then DB_USERNAME and DB_PASSWORD from the environment. A
// failed load logs "Error loading .env file" and exits 1.
DbCredentials loadDBCreds(const std::string& path = kCredentialsPath);

// The client library's start-up, then loadDBCreds, then the handle from `settings` with the
// credentials filled in (pool limits 20 open, 10 idle, 5 minutes lifetime by default), then one
// ping. A handle that cannot be created logs the error's text alone; a
// failed ping logs "DB ping failed:" directly followed by the error's text.
// Either exits 1. The checked connection stays in the pool, idle.
std::unique_ptr<Database> openDB(const std::string& credentials_path, ConnectionSettings settings);
std::unique_ptr<Database> openDB();

}  // namespace quorvane

#endif  // SURICATA_STORE_CREDENTIALS_H_
