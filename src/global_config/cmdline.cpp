/*
 * Parses argument vectors into typed options. Each add registers an option_with_value, owned by
 * the name-keyed options_ map and listed in registration order in ordered_. parse walks the
 * arguments and hands every value to set_option, which runs the option's set and turns each
 * refusal into a text in errors_. Numbers go through ReadNumber, so an option counts as given only
 * when its value reads fully as its type. Options must be added before parse, because parse builds
 * its short-name table from ordered_; after that, get, exist and given only read.
 */
#include "src/global_config/cmdline.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace cmdline {

namespace {

// Skips leading white space and an optional '+', then reads the whole rest as a decimal
// number of type T. A '-' is accepted only for signed types.
template <typename T>
std::optional<T> ReadNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // A single '+' is skipped here because from_chars accepts no '+'. A second sign right after it
  // is refused, so "+-5" and "++5" fail instead of reaching from_chars.
  if (i < text.size() && text[i] == '+') {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) return std::nullopt;
  }
  if (i >= text.size()) return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    // For unsigned types a '-' is refused outright, so "-1" read as uint64_t fails here.
    if (text[i] == '-') return std::nullopt;
  }
  T value{};
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  // The ptr != last test rejects trailing text: " 42" gives 42, while "42 " and "4x" fail. An
  // out-of-range error rejects 2147483648 for int32_t.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int32_t> ReadInt32(const std::string& text) { return ReadNumber<int32_t>(text); }
std::optional<uint64_t> ReadUInt64(const std::string& text) { return ReadNumber<uint64_t>(text); }

template <>
bool parser::option_with_value<int32_t>::set(const std::string& value) {
  auto v = ReadInt32(value);
  // A refused value returns before actual_ and has_set_ change. So a bad --mode=x keeps the
  // default, and exist("mode") stays false.
  if (!v) return false;
  actual_ = *v;
  has_set_ = true;
  return true;
}

template <>
bool parser::option_with_value<uint64_t>::set(const std::string& value) {
  auto v = ReadUInt64(value);
  if (!v) return false;
  actual_ = *v;
  has_set_ = true;
  return true;
}

template <>
bool parser::option_with_value<std::string>::set(const std::string& value) {
  // Text options take any value, including the empty string, so they never refuse.
  actual_ = value;
  has_set_ = true;
  return true;
}

template <typename T>
bool parser::add_typed(const std::string& name, char short_name, const std::string& desc,
                       bool need, T def) {
  // A name already taken is refused before anything is built, so the first registration stays in
  // place.
  if (options_.count(name)) return false;
  auto opt = std::make_unique<option_with_value<T>>(name, short_name, need, desc, std::move(def));
  // ordered_ holds a borrowed pointer while the map's unique_ptr owns the option. Map nodes do not
  // move, so the pointer stays valid as more options are added.
  ordered_.push_back(opt.get());
  options_.emplace(name, std::move(opt));
  return true;
}

bool parser::add(const std::string& name, char short_name, const std::string& desc, bool need,
                 int32_t def) {
  return add_typed<int32_t>(name, short_name, desc, need, def);
}

bool parser::add(const std::string& name, char short_name, const std::string& desc, bool need,
                 uint64_t def) {
  return add_typed<uint64_t>(name, short_name, desc, need, def);
}

bool parser::add(const std::string& name, char short_name, const std::string& desc, bool need,
                 const std::string& def) {
  return add_typed<std::string>(name, short_name, desc, need, def);
}

bool parser::exist(const std::string& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second->has_set();
}

std::map<std::string, std::string> parser::given() const {
  std::map<std::string, std::string> out;
  // Iterating options_ orders the result by name, not by registration.
  for (const auto& [name, option] : options_)
    if (option->has_set()) out[name] = option->text();
  return out;
}

void parser::set_option(const std::string& name) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return;
  }
  // Every option that add creates is an option_with_value, whose has_value is true. So a bare flag
  // with no value always records this error.
  if (it->second->has_value()) errors_.push_back("option needs value: --" + name);
}

void parser::set_option(const std::string& name, const std::string& value) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return;
  }
  if (!it->second->set(value)) errors_.push_back("option value is invalid: --" + name + "=" + value);
}

bool parser::parse(int argc, const char* const argv[]) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse(args);
}

bool parser::parse(const std::vector<std::string>& args) {
  // Only errors_ and others_ are reset here. Values set by an earlier parse stay, and prog_name_
  // keeps the first program name it was given.
  errors_.clear();
  others_.clear();
  if (args.empty()) {
    errors_.push_back("argument number must be longer than 0");
    return false;
  }
  if (prog_name_.empty()) prog_name_ = args[0];

  std::map<char, std::string> lookup;
  for (auto* opt : ordered_) {
    char s = opt->short_name();
    if (s == 0) continue;
    // Two options sharing a short letter stop the parse before any argument is read.
    if (lookup.count(s)) {
      errors_.push_back(std::string("short option '") + s + "' is ambiguous");
      return false;
    }
    lookup[s] = opt->name();
  }

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0) {
      // Splits at the first '=' after the dashes: "--app-id=a=b" sets app-id to "a=b". A lone "--"
      // gives an empty name and an undefined-option error.
      size_t eq = a.find('=', 2);
      if (eq != std::string::npos) {
        set_option(a.substr(2, eq - 2), a.substr(eq + 1));
        continue;
      }
      std::string name = a.substr(2);
      auto it = options_.find(name);
      if (it == options_.end()) {
        errors_.push_back("undefined option: --" + name);
        continue;
      }
      if (it->second->has_value()) {
        if (i + 1 >= args.size()) {
          errors_.push_back("option needs value: --" + name);
          continue;
        }
        // The next argument is taken as the value even if it starts with a dash. For example,
        // "--mode --from" sets mode from the text "--from", which then fails to read.
        ++i;
        set_option(name, args[i]);
      } else {
        set_option(name);
      }
      continue;
    }
    if (a.rfind("-", 0) == 0) {
      // A lone "-" is dropped rather than kept in rest().
      if (a.size() == 1) continue;
      for (size_t j = 1; j < a.size(); ++j) {
        auto s = lookup.find(a[j]);
        if (s == lookup.end()) {
          errors_.push_back(std::string("undefined short option: -") + a[j]);
          continue;
        }
        // Short options of value-taking kinds take the next argument, as long ones do.
        auto& opt = options_.at(s->second);
        // Only the last letter of a group can take the next argument. In "-ab" with both options
        // taking values, a records a needs-value error and b takes args[i+1].
        if (opt->has_value() && j + 1 == a.size() && i + 1 < args.size()) {
          ++i;
          set_option(s->second, args[i]);
        } else {
          set_option(s->second);
        }
      }
      continue;
    }
    others_.push_back(a);
  }

  // Required options are checked after all arguments, in registration order.
  for (auto* opt : ordered_) {
    if (opt->must() && !opt->has_set()) errors_.push_back("need option: --" + opt->name());
  }
  return errors_.empty();
}

}  // namespace cmdline
