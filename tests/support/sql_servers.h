/*
 * Turns the environment variables of a test PostgreSQL or MySQL server into a store configuration
 * for the asked dialect. The host variable alone decides whether the server counts as present:
 * unset or empty gives no configuration, which a caller can pass to DMS_REQUIRE_SERVER as the
 * missing condition. The environment is read anew on each call and no connection is made here.
 */
#pragma once

// The store settings of the loopback test servers (DMS_TEST_PG_* and DMS_TEST_MYSQL_*, written by scripts/services).

#include <cstdlib>
#include <optional>

#include "service/sqlstore/config.h"
#include "service/sqlstore/db/sql.h"
#include "tests/support/servers.h"

namespace dms::testing {

// None when the dialect's server is not there.
inline std::optional<sqlstore::DBConfig> SqlConfigFor(sqlstore::db::Dialect d, int maxOpen = 2, int maxIdle = 1) {
  sqlstore::DBConfig cfg;
  cfg.LogLevel = 1;
  cfg.MaxOpenConns = maxOpen;
  cfg.MaxIdleConns = maxIdle;
  if (d == sqlstore::db::Dialect::kPostgres) {
    // Checked before the other variables, because atoi turns an unset port into 0 without any
    // error.
    if (EnvOrEmpty("DMS_TEST_PG_HOST").empty()) return std::nullopt;
    cfg.DBType = "postgres";
    cfg.Postgres = {EnvOrEmpty("DMS_TEST_PG_HOST"),
                    std::atoi(EnvOrEmpty("DMS_TEST_PG_PORT").c_str()),
                    EnvOrEmpty("DMS_TEST_PG_USER"),
                    EnvOrEmpty("DMS_TEST_PG_PASSWORD"),
                    "postgres",
                    "disable"};
  } else {
    if (EnvOrEmpty("DMS_TEST_MYSQL_HOST").empty()) return std::nullopt;
    cfg.DBType = "mysql";
    cfg.MySQL = {EnvOrEmpty("DMS_TEST_MYSQL_HOST"),
                 std::atoi(EnvOrEmpty("DMS_TEST_MYSQL_PORT").c_str()),
                 EnvOrEmpty("DMS_TEST_MYSQL_USER"),
                 EnvOrEmpty("DMS_TEST_MYSQL_PASSWORD"),
                 "",
                 "charset=utf8mb4&parseTime=True&loc=Local"};
  }
  return cfg;
}

}  // namespace dms::testing
