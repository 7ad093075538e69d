/*
 * Lets the business code reach the platform through the bll::Platform interface, with each call
 * forwarded to an apiclient function over one borrowed client. Errors come back as the client
 * gives them, and results go into the caller's `out`. Only table schemas take a detour, through a
 * memo of decoded answers that lives as long as the adapter.
 */
#include "internal/wire/adapters.h"

#include "apiclient/core_methods.h"
#include "apiclient/decode_memo.h"

namespace dms::internal::wire {
namespace {

// Some client calls return the Error itself and others a result that carries it in `err`; the
// methods level that difference out.
class ApiPlatform final : public bll::Platform {
 public:
  // Keeps a reference only, so the client must outlive the adapter.
  explicit ApiPlatform(apiclient::Client& c) : c_(c) {}

  Error QueryUser(const Context& ctx, std::string_view project, const sqlstore::QueryOption& query,
                  std::vector<entitys::UserSchema>& out) override {
    return apiclient::QueryUser(c_, ctx, std::string(project), query, out);
  }
  Error GetTableSchema(const Context& ctx, const std::string& project, const std::string& id,
                       entitys::TableSchema& out) override {
    // Each read reaches the platform; an unchanged answer is copied from its last decoding.
    std::shared_ptr<const entitys::TableSchema> got;
    // The memo key is made from both project and id, and `got` receives the decoded schema. On
    // failure the method returns before `out` is touched.
    if (Error err = apiclient::GetTableSchema(c_, ctx, project, id,
                                              apiclient::Memoized(tables_, apiclient::MemoKey(project, id), got))
                        .err)
      return err;
    // A call can succeed and still leave `got` null; that becomes an error here instead of a null
    // dereference below.
    if (!got) return errors::Plain("json: Unmarshal(nil)");
    // A copy, because the decoded schema is shared and const, while the caller owns `out` and may
    // change it.
    out = *got;
    return nullptr;
  }
  Error GetTableData(const Context& ctx, const std::string& project, const std::string& table, const std::string& id,
                     json::Value& out) override {
    return apiclient::GetTableData(c_, ctx, project, table, id, out).err;
  }
  Error QueryTableData(const Context& ctx, const std::string& project, const std::string& table,
                       const sqlstore::QueryOption& query, json::Value& out) override {
    return apiclient::QueryTableData(c_, ctx, project, table, query, out);
  }
  Error QueryTableDataByTableId(const Context& ctx, const std::string& project, const std::string& table,
                                const sqlstore::QueryOption& query, json::Value& out) override {
    return apiclient::QueryTableDataByTableId(c_, ctx, project, table, query, out);
  }
  Error GetUser(const Context& ctx, const std::string& project, const std::string& id,
                entitys::UserSchema& out) override {
    return apiclient::GetUser(c_, ctx, project, id, out).err;
  }

 private:
  apiclient::Client& c_;
  apiclient::DecodeMemo<entitys::TableSchema> tables_;
};

}  // namespace

// The caller owns the adapter but not the client. Each call starts with an empty memo of its own.
std::unique_ptr<bll::Platform> PlatformOf(apiclient::Client& client) { return std::make_unique<ApiPlatform>(client); }

}  // namespace dms::internal::wire
