#include "store/credentials.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "store/connection.h"
#include "store/env_file.h"
#include "util/log.h"

namespace quorvane {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Status ExportEnvFile(const std::string& path) {
  Result<std::vector<EnvEntry>> entries = LoadEnvFile(path);
  if (!entries.ok()) return entries.status();
  for (const EnvEntry& e : *entries) {
    // The environment cannot hold an empty name, or a NUL within a name or
    // value; such a key is left out rather than set cut short.
    if (e.key.empty() || std::string_view(e.value).find('\0') != std::string_view::npos) {
      continue;
    }
    setenv(e.key.c_str(), e.value.c_str(), /*overwrite=*/0);
  }
  return Status::OK();
}

DbCredentials loadDBCreds(const std::string& path) {
  if (!ExportEnvFile(path).ok()) Fatal("Error loading .env file");
  return DbCredentials{EnvOrEmpty("DB_USERNAME"), EnvOrEmpty("DB_PASSWORD")};
}

std::unique_ptr<Database> openDB(const std::string& credentials_path, ConnectionSettings settings) {
  // The client library reads LIBMYSQL_PLUGINS from the environment when it
  // starts up and loads what it names; the credentials file, which others
  // may write, must not get to set it first.
  Status init = InitClientLibrary();
  if (!init.ok()) Fatal(init);
  DbCredentials creds = loadDBCreds(credentials_path);
  settings.user = std::move(creds.user);
  settings.password = std::move(creds.pass);
  Result<std::unique_ptr<Database>> db = Database::Create(settings);
  if (!db.ok()) Fatal(db.status());
  Status err = (*db)->Ping();
  if (!err.ok()) Fatal("DB ping failed:", err);
  return std::move(*db);
}

std::unique_ptr<Database> openDB() { return openDB(kCredentialsPath, ConnectionSettings()); }

}  // namespace quorvane
