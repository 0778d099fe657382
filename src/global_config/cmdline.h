// Long-option command-line parser of the installer ("--name value" and "--name=value").
//
// Options are registered once with a type (32-bit integer, unsigned 64-bit integer or text)
// and a default; `parse` reads an argument vector and records problems as error texts
// instead of failing hard, so unknown options and bad values never stop the installer: an
// option counts only when it was given with a value of its type. Texts are UTF-8.
// Not thread-safe: the configuration registers and parses on the main thread before
// anything else runs, and afterwards the parser is only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace cmdline {

class parser {
 public:
  class option_base {
   public:
    virtual ~option_base() = default;
    virtual bool has_value() const = 0;
    // Reads `value` with the option's reader; false leaves the option unchanged.
    virtual bool set(const std::string& value) = 0;
    virtual bool has_set() const = 0;
    virtual bool must() const = 0;
    virtual const std::string& name() const = 0;
    virtual char short_name() const = 0;
    // The current value as text (decimal for numbers), as an argument would give it.
    virtual std::string text() const = 0;
  };

  template <typename T>
  class option_with_value : public option_base {
   public:
    option_with_value(std::string name, char short_name, bool need, std::string desc, T def)
        : name_(std::move(name)), short_name_(short_name), need_(need), desc_(std::move(desc)),
          def_(def), actual_(def) {}
    bool has_value() const override { return true; }
    bool set(const std::string& value) override;
    bool has_set() const override { return has_set_; }
    bool must() const override { return need_; }
    const std::string& name() const override { return name_; }
    char short_name() const override { return short_name_; }
    std::string text() const override {
      if constexpr (std::is_same_v<T, std::string>) return actual_;
      else return std::to_string(actual_);
    }
    const T& get() const { return actual_; }

   private:
    std::string name_;
    char short_name_;
    bool need_;
    std::string desc_;
    T def_;
    T actual_;
    bool has_set_ = false;
  };

  // Registration: false (nothing registered) when the name is taken.
  bool add(const std::string& name, char short_name, const std::string& desc, bool need,
           int32_t def);
  bool add(const std::string& name, char short_name, const std::string& desc, bool need,
           uint64_t def);
  bool add(const std::string& name, char short_name, const std::string& desc, bool need,
           const std::string& def);

  // argv[0] is the program name. True when no error was recorded.
  bool parse(int argc, const char* const argv[]);
  bool parse(const std::vector<std::string>& args);

  // Registered and given with a value that read successfully.
  bool exist(const std::string& name) const;

  // Every option given with a value of its type, by name, with its value as text.
  std::map<std::string, std::string> given() const;

  // The current value (the default when not given); empty when the name is not registered
  // or registered with another type. T is int32_t, uint64_t or std::string.
  template <typename T>
  std::optional<T> get(const std::string& name) const {
    auto it = options_.find(name);
    if (it == options_.end()) return std::nullopt;
    auto* typed = dynamic_cast<const option_with_value<T>*>(it->second.get());
    if (!typed) return std::nullopt;
    return typed->get();
  }

  void set_option(const std::string& name);
  void set_option(const std::string& name, const std::string& value);

  const std::string& program_name() const { return prog_name_; }
  const std::vector<std::string>& rest() const { return others_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  template <typename T>
  bool add_typed(const std::string& name, char short_name, const std::string& desc, bool need,
                 T def);

  std::map<std::string, std::unique_ptr<option_base>> options_;
  std::vector<option_base*> ordered_;
  std::string prog_name_;
  std::vector<std::string> others_;
  std::vector<std::string> errors_;
};

// Decimal readers of the option values: leading white space is skipped; anything after
// the number (white space included), no number at all, or a number outside the type fails.
std::optional<int32_t> ReadInt32(const std::string& text);
std::optional<uint64_t> ReadUInt64(const std::string& text);

}  // namespace cmdline
