#include "service/cache/user/user.h"

#include <string_view>
#include <vector>

#include "service/cache/readthrough/readthrough.h"
#include "service/entitys/secrets.h"
#include "service/json/json.h"

namespace dms::cache::user {

namespace {

// KEYS[1] the marker hash, KEYS[2] the data hash, ARGV[1] the user id, ARGV[2] the JSON. Replies {0} when the
// marker was there, {1} when both were written, {2, text} when the marker hash failed, {3, text} when the data
// hash failed. The data goes first, so a failure never leaves a marker without its data.
constexpr std::string_view kMarkAndWrite = R"lua(
local seen = redis.pcall('HEXISTS', KEYS[1], ARGV[1])
if type(seen) == 'table' and seen.err then return {2, seen.err} end
if seen == 1 then return {0} end
local w = redis.pcall('HSET', KEYS[2], ARGV[1], ARGV[2])
if type(w) == 'table' and w.err then return {3, w.err} end
local m = redis.pcall('HSET', KEYS[1], ARGV[1], '0')
if type(m) == 'table' and m.err then return {2, m.err} end
return {1}
)lua";

struct Texts {
  const char* lock;  // the marker hash failed
  const char* data;  // the data hash failed
};
constexpr Texts kUserTexts{"增加缓存锁错误, ", "更新缓存数据错误, "};
constexpr Texts kGroupTexts{"增加缓存数据锁错误, ", "更新缓存模型资产数据错误, "};

// On a cluster the two hashes live in different slots and no script may touch both: set the marker, write the
// data, and take the marker back when the write fails.
Error markThenWrite(const Context& ctx, redisdb::Client& cli, const std::string& lockKey, const std::string& dataKey,
                    const std::string& id, const std::string& body, const Texts& texts) {
  auto marked = cli.HSetNX(ctx, lockKey, id, 0);
  if (marked.err) return errors::New(texts.lock + marked.err.Text());
  if (!marked.value()) return nullptr;
  auto wrote = cli.HMSet(ctx, dataKey, redisdb::FieldValues::InTurn({id, body}));
  Error failed;
  if (wrote.err) {
    failed = errors::New(texts.data + wrote.err.Text());
  } else if (!wrote.value()) {
    failed = errors::New("保存数据未成功");
  }
  if (failed) {
    // Best effort: when this fails too, the caller still learns of the failed write.
    auto undone = cli.HDel(ctx, lockKey, {id});
    (void)undone;
  }
  return failed;
}

Error markAndWrite(const Context& ctx, redisdb::Client& cli, const std::string& lockKey, const std::string& dataKey,
                   const std::string& id, const std::string& body, const Texts& texts) {
  auto p = cli.Pipeline();
  auto reply = p->Do({"EVAL", std::string(kMarkAndWrite), "2", lockKey, dataKey, id, body});
  Error sent = p->Exec(ctx);  // an error reply shows in `reply` as well
  const Result<redisdb::Reply>& r = *reply;
  if (r.err) return errors::New(texts.lock + r.err.Text());
  const redisdb::Reply& v = r.value();
  if (v.IsError()) {
    if (v.str.starts_with("CROSSSLOT")) return markThenWrite(ctx, cli, lockKey, dataKey, id, body, texts);
    return errors::New(texts.lock + v.str);
  }
  if (sent) return errors::New(texts.lock + sent.Text());
  if (v.kind != redisdb::Reply::Kind::kArray || v.elements.empty() ||
      v.elements[0].kind != redisdb::Reply::Kind::kInteger) {
    return errors::New("保存数据未成功");
  }
  const std::string why = v.elements.size() > 1 ? v.elements[1].str : std::string();
  switch (v.elements[0].integer) {
    case 0:
    case 1:
      return nullptr;
    case 2:
      return errors::New(texts.lock + why);
    case 3:
      return errors::New(texts.data + why);
    default:
      return errors::New("保存数据未成功");
  }
}

}  // namespace

Cache::Cache(NowFunc now) : userCache_(readthrough::LocalOptions("user-cache", std::move(now))) {}

Result<UserPtr> Cache::Get(const Context& ctx, redisdb::Client& cli, interfaces::DataAquisitionClient& dataClient,
                           const std::string& project, const std::string& id) {
  readthrough::Kind<entitys::UserSchema> kind{
      "user", "user",
      [&cli, &project, &id](const Context& c, const entitys::UserSchema& record, const std::string&) {
        return Set(c, cli, project, "user", id, record);
      },
      [](entitys::UserSchema& record) { entitys::StripSecrets(record); }};
  return readthrough::Get(userCache_, kind, ctx, cli, dataClient, project, id);
}

Error Set(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
          const std::string& id, const entitys::UserSchema& record) {
  entitys::UserSchema clean = record;
  entitys::StripSecrets(clean);
  auto body = json::Marshal(clean);
  if (body.err) return errors::New("序列化数据错误, " + body.err.Text());

  const std::string base = project + ":" + tableName;
  if (Error err = markAndWrite(ctx, cli, base + ":lock", base, id, body.value(), kUserTexts)) return err;
  for (const auto& d : record.Department) {
    const std::string key = project + ":" + d.ID + ":dept";
    if (Error err = markAndWrite(ctx, cli, key + ":lock", key, id, body.value(), kGroupTexts)) return err;
  }
  for (const auto& r : record.Roles) {
    const std::string key = project + ":" + r.ID + ":role";
    if (Error err = markAndWrite(ctx, cli, key + ":lock", key, id, body.value(), kGroupTexts)) return err;
  }
  return nullptr;
}

}  // namespace dms::cache::user
