// The argument lists of the client's operations and the decoding of their replies, shared by the clients and
// their pipelines.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/redisdb/redisdb.h"

namespace dms::redisdb::cmd {

template <class T>
struct Command {
  std::vector<std::string> args;
  Result<T> (*decode)(Result<Reply>);
};

Command<int64_t> Del(const std::vector<std::string>& keys);
Command<int64_t> Exists(const std::vector<std::string>& keys);
Command<std::string> Get(const std::string& key);
Command<int64_t> HDel(const std::string& key, const std::vector<std::string>& fields);
Command<std::string> HGet(const std::string& key, const std::string& field);
Command<std::map<std::string, std::string>> HGetAll(const std::string& key);
Command<std::vector<std::optional<std::string>>> HMGet(const std::string& key, const std::vector<std::string>& fields);
Command<bool> HMSet(const std::string& key, const FieldValues& values);
Command<int64_t> HSet(const std::string& key, const FieldValues& values);
Command<bool> HSetNX(const std::string& key, const std::string& field, const Arg& value);
Command<std::string> Set(const std::string& key, const Arg& value, std::chrono::milliseconds expiration);
Command<bool> SetNX(const std::string& key, const Arg& value, std::chrono::milliseconds expiration);

// An error reply as an error value; other replies unchanged.
Result<Reply> Raw(Result<Reply> r);
Result<int64_t> ToInt(Result<Reply> r);

}  // namespace dms::redisdb::cmd
