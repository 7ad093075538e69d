#include "service/cache/update.h"

namespace dms::cache {

Error Update(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
             const std::string& id, const std::string& dataBytes) {
  auto r = cli.HMSet(ctx, project + ":" + tableName, redisdb::FieldValues::InTurn({id, dataBytes}));
  if (r.err) return errors::Plain(errors::Sprintf("更新缓存数据错误, %v", r.err.Text()));
  return nullptr;
}

namespace {

// Decodes a text for the entry and, for typed callers, into their variable. `parsed` tells whether the text was
// JSON at all, whatever the typed caller made of it.
Result<Entry> decode(const std::string& text, const Check& check, bool* parsed = nullptr) {
  auto value = std::make_shared<json::Value>();
  if (Error err = json::Unmarshal(text, *value)) return err;
  if (parsed != nullptr) *parsed = true;
  if (check) {
    if (Error err = check(text)) return err;
  }
  return Entry{std::move(value), text};
}

}  // namespace

Result<ReadOutcome> Read(const Context& ctx, redisdb::Client& cli, const ReadPlan& plan, const Check& check) {
  if (auto hit = plan.local->Get(plan.localKey)) return ReadOutcome{std::move(*hit), false};

  auto held = cli.HGet(ctx, plan.hashKey, plan.field);
  if (held.err && !errors::Is(held.err, redisdb::ErrNil)) {
    return errors::Plain(errors::Sprintf("查询内存数据库错误,%s", held.err.Text()));
  }
  if (!held.err && !(plan.nullIsMiss && held.value() == "null")) {
    bool parsed = false;
    auto entry = decode(held.value(), check, &parsed);
    if (entry.ok()) {
      plan.local->SetWithExpiry(plan.localKey, entry.value(), kEntryExpiry);
      return ReadOutcome{std::move(entry.value()), static_cast<bool>(check)};
    }
    // JSON that is not this caller's record still serves the other readers: it stays, and this read fails.
    if (parsed) return errors::Plain(errors::Sprintf(plan.decodeErrFmt, entry.err.Text()));
    // A text that is no JSON would keep the record unreadable for good: drop it and ask the platform once more.
    auto gone = cli.HDel(ctx, plan.hashKey, {plan.field});
    if (gone.err) return errors::Plain(errors::Sprintf("更新内存数据库错误,%s", gone.err.Text()));
  }

  auto text = plan.fetch(ctx);
  if (text.err) return errors::Plain(errors::Sprintf("查询接口错误,%s", text.err.Text()));
  auto entry = decode(text.value(), check);
  if (entry.err) return errors::Plain(errors::Sprintf(plan.decodeErrFmt, entry.err.Text()));
  if (Error err = plan.writeBack(ctx, text.value())) {
    return errors::Plain(errors::Sprintf("更新内存数据库错误,%s", err.Text()));
  }
  plan.local->SetWithExpiry(plan.localKey, entry.value(), kEntryExpiry);
  return ReadOutcome{std::move(entry.value()), static_cast<bool>(check)};
}

}  // namespace dms::cache
