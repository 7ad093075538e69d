// The REST handlers of the four record families (instances, command records, command logs, events): list by
// query, get, create, update, replace and delete, each a parse, one business call and the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/api/on_pool.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/codes/codes.h"
#include "service/auth/auth.h"
#include "service/httpx/context.h"
#include "service/httpx/httpx.h"
#include "service/schema/schema.h"
#include "service/sqlstore/query_option.h"

namespace dms::api {

// The "query" parameter as a query option; missing or empty gives an empty option, a bad one the family's code.
[[nodiscard]] Result<sqlstore::QueryOption> QueryParam(const httpx::Ctx& c, int64_t badQueryCode);

template <class Schema, class Bll>
class Records {
 public:
  // The business object is borrowed and outlives the handler.
  Records(Bll& bll, int64_t badQueryCode) : bll_(&bll), badQueryCode_(badQueryCode) {}
  virtual ~Records() = default;

  void Query(httpx::Ctx& c) {
    const std::string project = httpx::GetProjectID(c);
    auto query = QueryParam(c, badQueryCode_);
    if (query.err) return httpx::ResError(c, query.err);
    OnPool(c, backend_, [this, &c, project, query = std::move(query.value())]() mutable { list(c, project, query); });
  }

  void Get(httpx::Ctx& c) {
    const std::string project = httpx::GetProjectID(c);
    auto rec = bll_->Get(c.RequestContext(), project, c.Param("id"));
    if (rec.err) return httpx::ResError(c, rec.err);
    httpx::ResJSON(c, 200, rec.value());
  }

  // Families whose create needs more than the record override this.
  virtual void Create(httpx::Ctx& c) {
    if constexpr (requires(Bll & b, const Context& x, const std::string& p, Schema& r) { b.Create(x, p, r); }) {
      Schema rec;
      if (Error err = httpx::ParseJSON(c, rec)) return httpx::ResError(c, err);
      const std::string project = httpx::GetProjectID(c);
      if (Error err = bll_->Create(c.RequestContext(), project, rec)) return httpx::ResError(c, err);
      httpx::ResJSON(c, 200, schema::InsertedIDResult{rec.ID});
    }
  }

  void Update(httpx::Ctx& c) { write(c, &Bll::Update); }
  void Replace(httpx::Ctx& c) { write(c, &Bll::Replace); }

  void Delete(httpx::Ctx& c) {
    OnPool(c, backend_, [this, &c, project = httpx::GetProjectID(c)] {
      if (Error err = bll_->Delete(c.RequestContext(), project, c.Param("id"))) return httpx::ResError(c, err);
      httpx::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
    });
  }

 protected:
  // The list's answer: the count header and the records.
  virtual void list(httpx::Ctx& c, const std::string& project, sqlstore::QueryOption& query) {
    auto page = bll_->Query(c.RequestContext(), project, query);
    // Past the answers' budget: the HTTP server's own busy answer.
    if (page.err && errors::Is(page.err, bll::ErrAnswerBusy)) return c.String(503, page.err.Text());
    if (page.err) return httpx::ResError(c, page.err);
    c.SetHeader("Count", std::to_string(page.value().Count));
    httpx::ResJSON(c, 200, page.value().Items);
  }

  using Write = Error (Bll::*)(const Context&, const std::string&, const std::string&, const Schema&);
  void write(httpx::Ctx& c, Write op) {
    Schema rec;
    if (Error err = httpx::ParseJSON(c, rec)) return httpx::ResError(c, err);
    const std::string project = httpx::GetProjectID(c);
    if (Error err = ((*bll_).*op)(c.RequestContext(), project, c.Param("id"), rec)) return httpx::ResError(c, err);
    httpx::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
  }

  Bll* bll_;
  int64_t badQueryCode_;
  // Where a family whose list and delete call the operation backend runs them (see OnPool); null: on the pass.
  bll::TaskRunner* backend_ = nullptr;
};

class DriverEvent final : public Records<entity::DriverEventSchema, bll::DriverEvent> {
 public:
  explicit DriverEvent(bll::DriverEvent& b) : Records(b, codes::kEventBadQuery) {}
};

class DriverInstruct final : public Records<entity::DriverInstructSchema, bll::DriverInstruct> {
 public:
  explicit DriverInstruct(bll::DriverInstruct& b) : Records(b, codes::kInstructBadQuery) {}

 private:
  // The list answers the text that the business object encodes row by row as the store reads them.
  void list(httpx::Ctx& c, const std::string& project, sqlstore::QueryOption& query) override;
};

class DriverInstructLog final : public Records<entity::DriverInstructLogSchema, bll::DriverInstructLog> {
 public:
  explicit DriverInstructLog(bll::DriverInstructLog& b) : Records(b, codes::kInstructLogBadQuery) {}
};

// The instance family's create stores the caller (the token's user) as the instance's user.
class DriverInstance final : public Records<entity::DriverInstanceSchema, bll::DriverInstance> {
 public:
  // The list with container states and the delete call the operation backend: on `backend`, when given.
  DriverInstance(auth::AutherPtr auth, bll::DriverInstance& b, bll::TaskRunner* backend = nullptr)
      : Records(b, codes::kInstanceBadQuery), Auth(std::move(auth)) {
    backend_ = backend;
  }

  void Create(httpx::Ctx& c) override;

  auth::AutherPtr Auth;
};

}  // namespace dms::api
