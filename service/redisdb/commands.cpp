/*
 * Builds the argument list of each Redis command and pairs it with the decoder for its reply.
 * Direct calls and pipelines share these pairs: a direct call decodes at once, while a Pipeliner
 * queues the arguments with a callback that decodes into a shared result later. Exec hands the
 * queue to the run of the concrete pipeline, which answers each command through its callback, and
 * returns the first failure it saw.
 */
#include "service/redisdb/commands.h"

#include <fmt/format.h>

namespace dms::redisdb {

// Stands for "no value" and is produced by toString when the reply is nil.
const Error ErrNil = errors::Plain("redis: nil");
const Error ErrClosed = errors::Plain("redis: client is closed");

// fmt writes the shortest digits that read back as the same double, so 0.1 is sent as "0.1".
std::string Arg::formatFloat(double v) { return fmt::format("{}", v); }

namespace cmd {
namespace {

Error unexpected(const Reply& r) {
  return errors::Plain(fmt::format("redis: unexpected reply type {}", static_cast<int>(r.kind)));
}

Result<std::string> toString(Result<Reply> r) {
  // Raw comes first in each decoder, so that below it an error reply is already an Error and the
  // switch sees ordinary kinds only.
  r = Raw(std::move(r));
  if (!r.ok()) return r.err;
  switch (r.value().kind) {
    case Reply::Kind::kNil:
      return ErrNil;
    case Reply::Kind::kString:
    case Reply::Kind::kStatus:
      return std::move(r.value().str);
    case Reply::Kind::kInteger:
      // Integer replies are accepted as text: 7 becomes "7".
      return std::to_string(r.value().integer);
    default:
      return unexpected(r.value());
  }
}

Result<bool> toBool(Result<Reply> r) {
  r = Raw(std::move(r));
  if (!r.ok()) return r.err;
  switch (r.value().kind) {
    case Reply::Kind::kInteger:
      // SETNX and HSETNX answer 1 when they set the value and 0 when it already existed.
      return r.value().integer == 1;
    case Reply::Kind::kStatus:
      // HMSET and SET answer with the status OK instead of a number.
      return r.value().str == "OK";
    case Reply::Kind::kNil:  // SET ... NX that did not set
      return false;
    default:
      return unexpected(r.value());
  }
}

Result<std::map<std::string, std::string>> toMap(Result<Reply> r) {
  r = Raw(std::move(r));
  if (!r.ok()) return r.err;
  if (r.value().kind != Reply::Kind::kArray) return unexpected(r.value());
  std::map<std::string, std::string> out;
  auto& e = r.value().elements;
  // The array alternates field and value: four elements give pairs at i = 0 and i = 2. The bound i
  // + 1 leaves out a last field without a value, and an empty array gives an empty map.
  for (size_t i = 0; i + 1 < e.size(); i += 2) out[std::move(e[i].str)] = std::move(e[i + 1].str);
  return out;
}

Result<std::vector<std::optional<std::string>>> toOptionals(Result<Reply> r) {
  r = Raw(std::move(r));
  if (!r.ok()) return r.err;
  if (r.value().kind != Reply::Kind::kArray) return unexpected(r.value());
  std::vector<std::optional<std::string>> out;
  out.reserve(r.value().elements.size());
  for (auto& e : r.value().elements) {
    // Nil means that the field is missing, while an empty string is a value, so the two must stay
    // apart.
    if (e.kind == Reply::Kind::kNil) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(e.str));
    }
  }
  return out;
}

std::vector<std::string> withKey(const char* name, const std::string& key, const std::vector<std::string>& rest) {
  std::vector<std::string> a;
  // The two extra places are for the command name and the key.
  a.reserve(rest.size() + 2);
  a.emplace_back(name);
  a.push_back(key);
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// SET's own expiration words: whole seconds as EX, else milliseconds as PX.
void appendExpiration(std::vector<std::string>& a, std::chrono::milliseconds e) {
  // Callers must pass a positive duration: 2000 ms gives EX 2 and 1500 ms gives PX 1500, but 0
  // would give EX 0, which Redis refuses.
  if (e.count() % 1000 == 0) {
    a.emplace_back("EX");
    a.push_back(std::to_string(e.count() / 1000));
  } else {
    a.emplace_back("PX");
    a.push_back(std::to_string(e.count()));
  }
}

}  // namespace

Result<Reply> Raw(Result<Reply> r) {
  // Moves an error from the reply into the Result. Transport errors and other replies pass through
  // unchanged.
  if (r.ok() && r.value().IsError()) return errors::Plain(std::move(r.value().str));
  return r;
}

Result<int64_t> ToInt(Result<Reply> r) {
  r = Raw(std::move(r));
  if (!r.ok()) return r.err;
  if (r.value().kind != Reply::Kind::kInteger) return unexpected(r.value());
  return r.value().integer;
}

Command<int64_t> Del(const std::vector<std::string>& keys) {
  std::vector<std::string> a{"DEL"};
  // With no keys the bare command is sent, and the server's complaint about the argument count
  // becomes the error.
  a.insert(a.end(), keys.begin(), keys.end());
  return {std::move(a), ToInt};
}

Command<int64_t> Exists(const std::vector<std::string>& keys) {
  std::vector<std::string> a{"EXISTS"};
  a.insert(a.end(), keys.begin(), keys.end());
  return {std::move(a), ToInt};
}

Command<std::string> Get(const std::string& key) { return {{"GET", key}, toString}; }

Command<int64_t> HDel(const std::string& key, const std::vector<std::string>& fields) {
  return {withKey("HDEL", key, fields), ToInt};
}

Command<std::string> HGet(const std::string& key, const std::string& field) { return {{"HGET", key, field}, toString}; }

Command<std::map<std::string, std::string>> HGetAll(const std::string& key) { return {{"HGETALL", key}, toMap}; }

Command<std::vector<std::optional<std::string>>> HMGet(const std::string& key, const std::vector<std::string>& fields) {
  return {withKey("HMGET", key, fields), toOptionals};
}

Command<bool> HMSet(const std::string& key, const FieldValues& values) {
  // Flat supplies the fields and values as one list, which follows the key.
  return {withKey("HMSET", key, values.Flat()), toBool};
}

Command<int64_t> HSet(const std::string& key, const FieldValues& values) {
  return {withKey("HSET", key, values.Flat()), ToInt};
}

Command<bool> HSetNX(const std::string& key, const std::string& field, const Arg& value) {
  return {{"HSETNX", key, field, value.str()}, toBool};
}

Command<std::string> Set(const std::string& key, const Arg& value, std::chrono::milliseconds expiration) {
  std::vector<std::string> a{"SET", key, value.str()};
  // Zero or a negative duration means no expiration. A plain SET also removes one that the key
  // already had.
  if (expiration.count() > 0) appendExpiration(a, expiration);
  return {std::move(a), toString};
}

Command<bool> SetNX(const std::string& key, const Arg& value, std::chrono::milliseconds expiration) {
  // SETNX cannot carry an expiration, so with one the command becomes SET key value EX 5 NX, which
  // sets both in a single step. The replies differ, 1 or 0 against OK or nil, and toBool reads
  // both.
  if (expiration.count() <= 0) return {{"SETNX", key, value.str()}, toBool};
  std::vector<std::string> a{"SET", key, value.str()};
  appendExpiration(a, expiration);
  a.emplace_back("NX");
  return {std::move(a), toBool};
}

}  // namespace cmd

// Pipeline queueing: each typed operation queues its command and hands out a result filled by Exec.

template <class T>
Pending<T> Pipeliner::queue(std::vector<std::string> args, Result<T> (*decode)(Result<Reply>)) {
  // The caller holds this result from now on; until Exec fills it, it reads as an error and not as
  // an empty value.
  auto out = std::make_shared<Result<T>>(errors::Plain("redis: pipeline not executed"));
  // The callback shares ownership of the result, so the caller may drop its Pending before Exec
  // runs.
  queued_.push_back(Queued{std::move(args), [out, decode](Result<Reply> r) { *out = decode(std::move(r)); }});
  return out;
}

namespace {
// Leaves an error reply as a reply, so the result of Do can be successful and still hold an error.
Result<Reply> keepReply(Result<Reply> r) { return r; }
}  // namespace

Pending<int64_t> Pipeliner::Del(const std::vector<std::string>& keys) {
  // As in the operations that follow, cmd supplies both parts, so a pipelined command has the same
  // arguments and decoding as a direct one.
  auto c = cmd::Del(keys);
  return queue(std::move(c.args), c.decode);
}
Pending<int64_t> Pipeliner::Exists(const std::vector<std::string>& keys) {
  auto c = cmd::Exists(keys);
  return queue(std::move(c.args), c.decode);
}
Pending<std::string> Pipeliner::Get(const std::string& key) {
  auto c = cmd::Get(key);
  return queue(std::move(c.args), c.decode);
}
Pending<int64_t> Pipeliner::HDel(const std::string& key, const std::vector<std::string>& fields) {
  auto c = cmd::HDel(key, fields);
  return queue(std::move(c.args), c.decode);
}
Pending<std::string> Pipeliner::HGet(const std::string& key, const std::string& field) {
  auto c = cmd::HGet(key, field);
  return queue(std::move(c.args), c.decode);
}
Pending<std::map<std::string, std::string>> Pipeliner::HGetAll(const std::string& key) {
  auto c = cmd::HGetAll(key);
  return queue(std::move(c.args), c.decode);
}
Pending<std::vector<std::optional<std::string>>> Pipeliner::HMGet(const std::string& key,
                                                                  const std::vector<std::string>& fields) {
  auto c = cmd::HMGet(key, fields);
  return queue(std::move(c.args), c.decode);
}
Pending<bool> Pipeliner::HMSet(const std::string& key, const FieldValues& values) {
  auto c = cmd::HMSet(key, values);
  return queue(std::move(c.args), c.decode);
}
Pending<int64_t> Pipeliner::HSet(const std::string& key, const FieldValues& values) {
  auto c = cmd::HSet(key, values);
  return queue(std::move(c.args), c.decode);
}
Pending<bool> Pipeliner::HSetNX(const std::string& key, const std::string& field, const Arg& value) {
  auto c = cmd::HSetNX(key, field, value);
  return queue(std::move(c.args), c.decode);
}
Pending<std::string> Pipeliner::Set(const std::string& key, const Arg& value, std::chrono::milliseconds expiration) {
  auto c = cmd::Set(key, value, expiration);
  return queue(std::move(c.args), c.decode);
}
Pending<bool> Pipeliner::SetNX(const std::string& key, const Arg& value, std::chrono::milliseconds expiration) {
  auto c = cmd::SetNX(key, value, expiration);
  return queue(std::move(c.args), c.decode);
}
Pending<Reply> Pipeliner::Do(std::vector<std::string> args) { return queue(std::move(args), keepReply); }

Error Pipeliner::Exec(const Context& ctx) {
  std::vector<Queued> cmds;
  // Takes the queue away first, so the pipeline is empty again and can be used for new commands
  // whatever the outcome.
  cmds.swap(queued_);
  if (cmds.empty()) return nullptr;
  // Wrap every fill so that the first failure (not the no-value outcome, not a raw error reply) is kept.
  Error first;
  for (auto& q : cmds) {
    // The callback refers to the local first, so run must make all its calls before it returns.
    q.fill = [&first, inner = std::move(q.fill)](Result<Reply> r) {
      if (!first) {
        if (!r.ok()) {
          // First means first answered: a cluster pipeline answers node by node, which may differ
          // from the order of queueing.
          first = r.err;
        } else if (r.value().IsError()) {
          // Looks at the reply before decoding: an error reply counts as a failure, while nil does
          // not, although its own result may be ErrNil.
          first = errors::Plain(r.value().str);
        }
      }
      // Runs after the check because the reply is moved into the decoder here.
      inner(std::move(r));
    };
  }
  run(ctx, cmds);
  return first;
}

}  // namespace dms::redisdb
