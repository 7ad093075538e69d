// The settings tree: sources (file, environment, etcd), their documents (json, yaml, xml), the merge rules, the
// ENC(...) resolver and the process-wide store that both loads merge into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"
#include "service/json/json.h"

namespace dms::config {

// One item of a source.
struct Item {
  std::string key;
  std::string format;  // "json", "yaml", "xml", or empty: the key is a dotted path and the value a text
  std::string value;
};

// The file at `path`, or every visible regular file of the directory `path`, in name order.
Result<std::vector<Item>> FileSource(const std::string& path);
// Every environment variable; with `strip_underscore` a name loses one leading "_".
std::vector<Item> EnvSource(bool strip_underscore);
// Every key that begins with `prefix`, in key order.
Result<std::vector<Item>> EtcdSource(const Context& ctx, etcd::Client& client, const std::string& prefix);

// Parses one document into a tree (a map); a null document gives an empty map. Error texts give the position,
// never the content.
Result<json::Value> ParseDocument(std::string_view format, std::string_view text);

// Merges the items in order into one tree: later leaves win key by key, maps merge recursively, keys compare
// with their letter case.
Result<json::Value> MergeItems(const std::vector<Item>& items);

// Replaces every text "ENC(x)" at any depth by the standard Base64 decoding of x. Under a key that names a
// setting (`settings`, a SettingShape; `true`: every key), a value that is not Base64 fails with the key's path
// (never the value), since a truncated secret would fail later and far from its cause. Elsewhere (variables of
// the environment that no setting reads) it becomes what decodes before the first invalid group.
Error ResolveEncrypted(json::Value& tree, const json::Value& settings = true);

// Merges `src` over `dst` comparing keys without regard to case; a key keeps the spelling it was first seen with.
void MergeFold(json::Value& dst, const json::Value& src);

// A copy of `tree` with the values of secret keys (passwords, signing and private keys, AK/SK, tokens) masked.
json::Value MaskSecrets(json::Value tree);

// Whether `key` names a secret setting (compared without regard to case).
bool IsSecretKey(std::string_view key);

}  // namespace dms::config
