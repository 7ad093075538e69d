// Settings of the relational store: the `Orm` section of the host's configuration, and the open settings.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/record.h"
#include "service/sqlstore/db/conn.h"
#include "service/sqlstore/db/log.h"

namespace dms::sqlstore {

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;

  // "user:password@tcp(host:port)/dbname?parameters": holds the password, so it is never logged.
  std::string DSN() const;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Host", "Host", &MySQL::Host), json::Field("Port", "Port", &MySQL::Port),
        json::Field("User", "User", &MySQL::User), json::Field("Password", "Password", &MySQL::Password),
        json::Field("DBName", "DBName", &MySQL::DBName), json::Field("Parameters", "Parameters", &MySQL::Parameters));
  }
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  // "host=… port=… user=… dbname=… password=… sslmode=…": for display only; connections are opened from the
  // fields themselves, and the text is never logged.
  std::string DSN() const;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Host", "Host", &Postgres::Host), json::Field("Port", "Port", &Postgres::Port),
        json::Field("User", "User", &Postgres::User), json::Field("Password", "Password", &Postgres::Password),
        json::Field("DBName", "DBName", &Postgres::DBName), json::Field("SSLMode", "SSLMode", &Postgres::SSLMode));
  }
};

// The `Orm` section.
struct DBConfig {
  bool Debug = false;
  int64_t LogLevel = 0;
  std::string DBType;
  int64_t MaxLifetime = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  // Seconds one list query may run before it is stopped; 0 or less: 8.
  int64_t ListTimeout = 0;
  sqlstore::MySQL MySQL;
  sqlstore::Postgres Postgres;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Debug", "Debug", &DBConfig::Debug), json::Field("LogLevel", "LogLevel", &DBConfig::LogLevel),
        json::Field("DBType", "DBType", &DBConfig::DBType),
        json::Field("MaxLifetime", "MaxLifetime", &DBConfig::MaxLifetime),
        json::Field("MaxOpenConns", "MaxOpenConns", &DBConfig::MaxOpenConns),
        json::Field("MaxIdleConns", "MaxIdleConns", &DBConfig::MaxIdleConns),
        json::Field("TablePrefix", "TablePrefix", &DBConfig::TablePrefix),
        json::Field("EnableAutoMigrate", "EnableAutoMigrate", &DBConfig::EnableAutoMigrate),
        json::Field("ListTimeout", "ListTimeout", &DBConfig::ListTimeout),
        json::Field("MySQL", "MySQL", &DBConfig::MySQL), json::Field("Postgres", "Postgres", &DBConfig::Postgres));
  }
};

// The open settings handed to New.
struct Config {
  bool Debug = false;
  int64_t LogLevel = 0;
  std::string DBType;
  std::string DSN;
  int64_t MaxLifetime = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  // The login as fields; when its host is empty the login is read from DSN.
  db::ConnParams Conn;
  // Where the statement log goes (tests); nullptr is standard output.
  db::StatementLog::Sink LogSink;
};

// Reads "user:password@tcp(host:port)/dbname?parameters" (charset and timeout are taken from the parameters).
Error ParseMySQLDSN(std::string_view dsn, db::ConnParams& out);
// Reads "key=value …" PostgreSQL connection texts.
Error ParsePostgresDSN(std::string_view dsn, db::ConnParams& out);

}  // namespace dms::sqlstore
