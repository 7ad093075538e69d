#include "internal/api/records.h"

#include "internal/api/caller.h"
#include "internal/codes/codes.h"

namespace dms::api {

Result<sqlstore::QueryOption> QueryParam(const httpx::Ctx& c, int64_t badQueryCode) {
  sqlstore::QueryOption query;
  const std::string text = c.Query("query");
  if (text.empty()) return query;
  if (Error err = httpx::DecodeRequestText(c, text, query)) {
    return codes::Wrap(err, badQueryCode);
  }
  // A record list answers records: a group's aliases and aggregates have no place in one, so a grouped list
  // would answer empty records.
  if (sqlstore::HasEntries(query.GroupBy) || sqlstore::HasEntries(query.GroupFields)) {
    return codes::Wrap(errors::Plain("记录列表不支持分组查询(groupBy、groupFields): 列表的每一项都是一条记录"),
                       badQueryCode);
  }
  return query;
}

void DriverInstruct::list(httpx::Ctx& c, const std::string& project, sqlstore::QueryOption& query) {
  auto page = bll_->QueryEncoded(c.RequestContext(), project, query);
  // Past the answers' budget: the HTTP server's own busy answer.
  if (page.err && errors::Is(page.err, bll::ErrAnswerBusy)) return c.String(503, page.err.Text());
  if (page.err) return httpx::ResError(c, page.err);
  if (page.value().Encoding) throw httpx::EncodeFault("json: cannot encode answer: " + page.value().Encoding.Text());
  c.SetHeader("Count", std::to_string(page.value().Count));
  httpx::ResJSONText(c, 200, std::move(page.value().Body));
}

void DriverInstance::Create(httpx::Ctx& c) {
  entity::DriverInstanceSchema rec;
  if (Error err = httpx::ParseJSON(c, rec)) return httpx::ResError(c, err);
  const std::string project = httpx::GetProjectID(c);
  Result<std::string> user = UserOf(c, *Auth);
  if (user.err) return httpx::ResError(c, user.err);
  if (Error err = bll_->Create(c.RequestContext(), project, user.value(), rec)) {
    return httpx::ResError(c, err);
  }
  httpx::ResJSON(c, 200, schema::InsertedIDResult{rec.ID});
}

}  // namespace dms::api
