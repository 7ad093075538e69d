// A token service and a command road for tests that serve drivers only: every token and every command is
// refused.
#pragma once

#include <string>

#include "internal/bll/driver/commands.h"
#include "service/auth/auth.h"

namespace dms::internal::provider {

// Holds no state and ignores its arguments, so an empty, malformed or well-formed token gets the
// same answer on each call.
class RefusingAuther final : public auth::Auther {
 public:
  // Unlike the two methods below, this returns a null Error, so destroying a token reports no
  // failure even though no token is ever issued here.
  Error DestroyToken(const Context&, const std::string&) override { return nullptr; }
  Result<auth::TokenInfoPtr> GenerateToken(const Context&, const auth::Custom&, const std::string&,
                                           const std::string&) override {
    return auth::ErrInvalidToken;
  }
  Result<auth::UserClaims> ParseUserID(const Context&, const std::string&) override { return auth::ErrInvalidToken; }
};

class RefusingCommands final : public bll::Commands {
 public:
  // Calls done once, on the caller's thread and before Run returns, so a caller must not hold a
  // lock that its callback also takes.
  void Run(const Context&, const bll::Caller&, const entity::Command&, bll::Done<json::Value> done) override {
    done(refused());
  }
  void WriteTag(const Context&, const bll::Caller&, const entity::WriteTag&, bll::Done<json::Value> done) override {
    done(refused());
  }
  void BatchRun(const Context&, const bll::Caller&, const entity::BatchRunConfig&,
                bll::Done<std::string> done) override {
    done(refused());
  }
  // Takes no callback, so the error goes straight back as the Result.
  Result<json::Value> GetBatchRunLog(const Context&, const std::string&, const std::string&) override {
    return refused();
  }

 private:
  // Shared by the four overrides so that they fail with the same text.
  static Error refused() { return errors::Plain("no commands here"); }
};

}  // namespace dms::internal::provider
