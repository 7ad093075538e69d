/*
 * Gathers settings as named texts from files, the environment or etcd and turns them into one JSON
 * tree. Each source yields Items of key, format and value; MergeItems parses those with a format
 * through ParseDocument, treats the others as dotted paths, and lets later items override earlier
 * ones. ResolveEncrypted then works on such a merged tree in place, replacing ENC(...) texts by
 * their decoded content, guided by a shape like the one SettingShape builds. MergeFold overlays
 * one tree on another ignoring key case, and MaskSecrets produces a tree with secret values
 * hidden.
 */
#include "service/config/settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "service/config/decode.h"

// The process environment: "NAME=value" strings ended by a null pointer.
extern char** environ;

namespace dms::config {

namespace fs = std::filesystem;

namespace {

// The text after the last dot of `name`; empty when there is none.
std::string formatOf(std::string_view name) {
  // Case is kept, so "app.YAML" gives "YAML", which MergeItems rejects as unsupported.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return errors::New("open " + p.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  // An empty file sets the fail bit of `ss`, not of `in`, so it still reads as an empty text.
  ss << in.rdbuf();
  if (in.bad()) return errors::New("read " + p.string() + ": " + std::strerror(errno));
  return ss.str();
}

// Line and column (from 1) of byte `offset` in `text`.
std::string positionOf(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

// YAML scalars stay texts (the decoder reads numbers and booleans from text, and a text field keeps what was
// written, "1.10" or "007" included); only the null forms become null.
json::Value fromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::Value obj = json::Value::object();
      for (const auto& kv : n) obj[kv.first.Scalar()] = fromYaml(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      json::Value arr = json::Value::array();
      for (const auto& e : n) arr.push_back(fromYaml(e));
      return arr;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp gives the tag "?" to plain scalars only, so a quoted "null" or one with an
      // explicit tag stays a text.
      if (n.Tag() == "?" && (s == "~" || s == "null" || s == "Null" || s == "NULL")) return nullptr;
      return s;
    }
    // Reached by a key without a value and by an empty document; ParseDocument turns the latter
    // into an empty map.
    default:
      return nullptr;
  }
}

// An element with child elements or attributes is a map (repeated names become lists); a leaf is its text.
json::Value fromXml(const pugi::xml_node& n) {
  bool has_children = false;
  for (const auto& c : n.children()) {
    if (c.type() == pugi::node_element) {
      has_children = true;
      break;
    }
  }
  if (!has_children && n.first_attribute().empty()) return std::string(n.text().get());
  json::Value obj = json::Value::object();
  // Attributes go in first, so a child element with the same name joins the attribute's value in a
  // list.
  for (const auto& a : n.attributes()) obj[a.name()] = a.value();
  for (const auto& c : n.children()) {
    // Text standing beside child elements or attributes is dropped here; only a leaf keeps its
    // text.
    if (c.type() != pugi::node_element) continue;
    json::Value v = fromXml(c);
    auto it = obj.find(c.name());
    if (it == obj.end()) {
      obj[c.name()] = std::move(v);
    } else if (it->is_array()) {  // element values are maps or texts, so a list is a repeated name
      it->push_back(std::move(v));
    } else {
      // The second occurrence turns the single value into a list, so two <h> elements holding a
      // and b give ["a", "b"]; later ones are appended above.
      json::Value arr = json::Value::array();
      arr.push_back(std::move(*it));
      arr.push_back(std::move(v));
      *it = std::move(arr);
    }
  }
  return obj;
}

// Merges maps key by key and replaces everything else whole, lists and nulls included. {a: {x: 1,
// y: 2}} overlaid with {a: {y: 3}} gives {a: {x: 1, y: 3}}. Keys must agree in case to meet,
// unlike in MergeFold.
void mergeExact(json::Value& dst, const json::Value& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = dst.find(it.key());
    if (d != dst.end() && d->is_object() && it->is_object()) {
      mergeExact(*d, *it);
    } else {
      dst[it.key()] = *it;
    }
  }
}

// Standard Base64 with padding; line breaks are skipped. On failure `out` holds the decoding of the groups
// before the first invalid one.
bool decodeBase64(std::string_view in, std::string& out) {
  // Built once, on the first call; -1 marks bytes outside the alphabet, so the URL variant's "-"
  // and "_" are refused.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(abc[i])] = i;
    return t;
  }();
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  out.clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    // After line breaks are removed the length must be a multiple of four; a short last group
    // fails.
    if (i + 4 > s.size()) return false;
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != s.size() || j < 2) return false;
        v[j] = 0;
        ++pad;
      } else {
        // Nothing but padding may follow padding, so "QU=I" fails.
        if (pad > 0) return false;
        v[j] = table[static_cast<unsigned char>(c)];
        if (v[j] < 0) return false;
      }
    }
    // Four 6-bit values make 24 bits, or three bytes, and each "=" drops one byte from the end.
    // "QUI=" has the values 16, 20, 8 and 0, which make 0x414200 and give "AB".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

// The shape below key `key` of `shape`: `true` stays `true`, a map gives its member (case ignored) or null.
const json::Value& shapeOf(const json::Value& shape, std::string_view key) {
  // Static because a reference to it is returned. Looking up a key in null finds nothing, so
  // everything below an unknown key is unknown too.
  static const json::Value none;
  if (shape.is_boolean()) return shape;
  const json::Value* sub = detail::FindKey(shape, key);
  return sub != nullptr ? *sub : none;
}

Error resolve(json::Value& v, const std::string& path, const json::Value& shape) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (Error e = resolve(it.value(), detail::Join(path, it.key()), shapeOf(shape, it.key()))) return e;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      // List items share the list's own shape, because SettingShape describes a list by its
      // element.
      if (Error e = resolve(v[i], path + "[" + std::to_string(i) + "]", shape)) return e;
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The shortest match is "ENC()", five characters, which decodes to an empty text.
    if (s.size() >= 5 && s.rfind("ENC(", 0) == 0 && s.back() == ')') {
      std::string plain;
      // False for a null shape, that is, for a key that names no setting.
      bool setting = shape.is_object() || (shape.is_boolean() && shape.get<bool>());
      // The decoding must stay on the left so that it runs for unknown keys as well: there a
      // malformed text raises no error and is replaced by whatever was decoded before the fault.
      // For "ENC(QUI=)" the substring is the 4 characters from index 4, "QUI=".
      if (!decodeBase64(std::string_view(s).substr(4, s.size() - 5), plain) && setting) {
        return errors::New("invalid ENC value of key '" + path + "': not standard Base64");
      }
      v = std::move(plain);
    }
  }
  return nullptr;
}

// The size check comes first because std::equal reads as many characters from `b` as `a` has.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<std::vector<Item>> FileSource(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    return errors::New("stat " + path + ": " + (ec ? ec.message() : std::string("no such file or directory")));
  }
  std::vector<Item> items;
  auto add = [&](const fs::path& p) -> Error {
    auto content = readFile(p);
    if (content.err) return content.err;
    // The key is the bare file name without its directory. A file without an extension gets an
    // empty format, so MergeItems stores its whole content as one text under that name.
    std::string name = p.filename().string();
    items.push_back(Item{name, formatOf(name), std::move(content.value())});
    return nullptr;
  };
  if (!fs::is_directory(st)) {
    if (Error e = add(path)) return e;
    return items;
  }
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(path, ec)) {
    std::string name = e.path().filename().string();
    // Hidden files and subdirectories are skipped; there is no recursion.
    if (name.empty() || name[0] == '.' || e.is_directory()) continue;
    entries.push_back(e.path());
  }
  // If the directory cannot be opened the iterator starts at its end, so the loop does nothing and
  // the error is seen here.
  if (ec) return errors::New("read dir " + path + ": " + ec.message());
  // Directory order is unspecified, and later items win in MergeItems, so sorting makes the result
  // repeatable: "20-local.yaml" overrides "10-base.yaml".
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    if (Error e = add(p)) return e;
  }
  return items;
}

std::vector<Item> EnvSource(bool strip_underscore) {
  std::vector<Item> items;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Only the first "=" separates, so "A=b=c" gives the value "b=c".
    size_t eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1));
    // Removes one underscore at most: "_server.port" becomes "server.port", "__x" becomes "_x",
    // and a lone "_" becomes empty and is skipped below.
    if (strip_underscore && !name.empty() && name[0] == '_') name.erase(0, 1);
    if (name.empty()) continue;
    // The empty format makes MergeItems read the name as a dotted path and keep the value as text,
    // even if it looks like JSON.
    items.push_back(Item{std::move(name), "", std::move(value)});
  }
  return items;
}

Result<std::vector<Item>> EtcdSource(const Context& ctx, etcd::Client& client, const std::string& prefix) {
  auto r = client.GetPrefix(ctx, prefix);
  if (r.err) return r.err;
  std::vector<Item> items;
  for (auto& kv : r.value().Kvs) {
    std::string_view key = kv.Key;
    // The format is taken from the last path segment, so a dot in an earlier one does not count:
    // "/cfg/app.yaml" gives "yaml", "/v1.2/app" gives none. The item still keeps the full key.
    size_t slash = key.rfind('/');
    std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
    items.push_back(Item{kv.Key, formatOf(last), std::move(kv.Value)});
  }
  return items;
}

Result<json::Value> ParseDocument(std::string_view format, std::string_view text) {
  json::Value doc;
  if (format == "json") {
    try {
      doc = json::Value::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      // The library's message quotes the text it choked on, which may be a secret: give the position only.
      return errors::New("json: syntax error at " + positionOf(text, e.byte > 0 ? e.byte - 1 : 0));
    } catch (const std::exception&) {
      return errors::New("json: invalid document");
    }
  } else if (format == "yaml") {
    try {
      doc = fromYaml(YAML::Load(std::string(text)));
    } catch (const YAML::Exception& e) {
      // yaml-cpp counts lines and columns from 0, hence the added 1.
      return errors::New("yaml: " + e.msg + " at line " + std::to_string(e.mark.line + 1) + ", column " +
                         std::to_string(e.mark.column + 1));
    }
  } else if (format == "xml") {
    pugi::xml_document x;
    pugi::xml_parse_result r = x.load_buffer(text.data(), text.size());
    if (!r) {
      return errors::New(std::string("xml: ") + r.description() + " at " +
                         positionOf(text, static_cast<size_t>(std::max<ptrdiff_t>(r.offset, 0))));
    }
    pugi::xml_node root = x.document_element();
    // The root element is only the container: its children are the top-level keys.
    doc = root ? fromXml(root) : json::Value();
    // A root without child elements or attributes comes back from fromXml as text and counts as an
    // empty map.
    if (doc.is_string()) doc = json::Value::object();
  } else {
    return errors::New("unsupported format " + std::string(format));
  }
  // An empty YAML document or a JSON null means no settings, not an error; other non-map documents
  // are refused.
  if (doc.is_null()) return json::Value::object();
  if (!doc.is_object()) return errors::New(std::string(format) + ": the document is not a map");
  return doc;
}

Result<json::Value> MergeItems(const std::vector<Item>& items) {
  json::Value tree = json::Value::object();
  for (const auto& item : items) {
    if (item.format.empty()) {
      // A dotted name is a path to one text value.
      json::Value leaf = item.value;
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        size_t dot = item.key.find('.', start);
        parts.push_back(item.key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      // Wraps the value from the last part outward: "a.b" with "1" becomes {"b": "1"}, then {"a":
      // {"b": "1"}}. Merging that map replaces this one leaf and keeps its siblings.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        json::Value obj = json::Value::object();
        obj[*it] = std::move(leaf);
        leaf = std::move(obj);
      }
      mergeExact(tree, leaf);
      continue;
    }
    if (item.format != "json" && item.format != "yaml" && item.format != "xml") {
      return errors::New("unsupported key: " + item.key + " format: " + item.format);
    }
    auto doc = ParseDocument(item.format, item.value);
    if (doc.err) return errors::New(item.key + ": " + doc.err.Text());
    mergeExact(tree, doc.value());
  }
  return tree;
}

// Stops at the first error, and texts visited before it have already been replaced in `tree`.
Error ResolveEncrypted(json::Value& tree, const json::Value& settings) { return resolve(tree, "", settings); }

void MergeFold(json::Value& dst, const json::Value& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    // An existing key keeps the spelling it has in `dst`: {"Port": 1} overlaid with {"port": 2}
    // gives {"Port": 2}.
    json::Value* slot = detail::FindKey(dst, it.key());
    if (it->is_object()) {
      if (slot == nullptr) {
        slot = &dst[it.key()];
        *slot = json::Value::object();
      } else if (!slot->is_object()) {
        *slot = json::Value::object();
      }
      // Merged key by key, so that keys differing only in case inside `src` end up as one.
      MergeFold(*slot, *it);
    } else if (slot != nullptr) {
      *slot = *it;
    } else {
      dst[it.key()] = *it;
    }
  }
}

// Compares whole names without regard to case: "token" matches, "AccessToken" does not.
bool IsSecretKey(std::string_view key) {
  for (std::string_view s : {"Password", "SigningKey", "PrivateKey", "SecretAccessKey", "AK", "SK", "Token"}) {
    if (equalFold(key, s)) return true;
  }
  return false;
}

// Takes the tree by value, so a caller that passes an lvalue keeps its own tree unmasked.
json::Value MaskSecrets(json::Value tree) {
  if (tree.is_object()) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (IsSecretKey(it.key()) && !it->is_object() && !it->is_array()) {
        // An empty text stays empty, which shows that the secret is not set; numbers, booleans and
        // nulls are masked like texts.
        if (!(it->is_string() && it->get_ref<const std::string&>().empty())) *it = "******";
      } else {
        *it = MaskSecrets(std::move(*it));
      }
    }
  } else if (tree.is_array()) {
    for (auto& e : tree) e = MaskSecrets(std::move(e));
  }
  return tree;
}

}  // namespace dms::config
