#include "host/windows/registrar.h"

#include <cwctype>

namespace sivrek::windows {
namespace {

class Parser {
 public:
  Parser(const std::wstring& text, const Replacements& replacements)
      : text_(text), replacements_(replacements) {}

  // Each round reads ROOT { keys }. Blank text succeeds with no scripts; after a failure `scripts`
  // still holds those read before the bad one.
  bool Parse(std::vector<RegistryScript>& scripts, std::wstring& error) {
    while (SkipBlanks()) {
      RegistryScript script;
      if (!Token(script.root) || !Expect(L'{') || !Keys(script.keys)) {
        error = error_.empty() ? L"malformed script" : error_;
        return false;
      }
      scripts.push_back(std::move(script));
    }
    return true;
  }

 private:
  // False at the end of the text; text_[pos_] may be read only after a true.
  bool SkipBlanks() {
    while (pos_ < text_.size() && std::iswspace(text_[pos_])) ++pos_;
    return pos_ < text_.size();
  }
  bool Fail(const wchar_t* what) {
    // The first reason is kept, since it comes from the innermost rule.
    if (error_.empty()) error_ = std::wstring(what) + L" at offset " + std::to_wstring(pos_);
    return false;
  }
  bool Expect(wchar_t c) {
    if (!SkipBlanks() || text_[pos_] != c) return Fail(L"unexpected text");
    ++pos_;
    return true;
  }
  // Leaves the character for the caller to step over. The end of the text is a plain no and sets
  // no error.
  bool Peek(wchar_t c) { return SkipBlanks() && text_[pos_] == c; }

  // A quoted text ('...', with '' for a quote) or a bare word, with %NAME% replaced.
  bool Token(std::wstring& out) {
    out.clear();
    if (!SkipBlanks()) return Fail(L"unexpected end");
    std::wstring raw;
    if (text_[pos_] == L'\'') {
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) return Fail(L"unterminated text");
        if (text_[pos_] == L'\'') {
          // Two quotes in a row stand for one: 'it''s' gives it's.
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == L'\'') {
            raw += L'\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        raw += text_[pos_++];
      }
    } else if (GuidAt(pos_)) {
      // A bare GUID in braces is a name, not a block.
      raw = text_.substr(pos_, kGuidLength);
      pos_ += kGuidLength;
    } else {
      while (pos_ < text_.size() && !std::iswspace(text_[pos_]) && text_[pos_] != L'{' &&
             text_[pos_] != L'}' && text_[pos_] != L'=') {
        raw += text_[pos_++];
      }
      if (raw.empty()) return Fail(L"a name is missing");
    }
    // Replacing comes after the cut into tokens, so blanks, quotes or braces in a replacement
    // cannot end the token. An offset reported by Replace therefore lies behind the token.
    return Replace(raw, out);
  }

  static constexpr std::size_t kGuidLength = 38;  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  bool GuidAt(std::size_t at) const {
    if (at + kGuidLength > text_.size() || text_[at] != L'{' ||
        text_[at + kGuidLength - 1] != L'}') {
      return false;
    }
    for (std::size_t i = 1; i + 1 < kGuidLength; ++i) {
      const wchar_t c = text_[at + i];
      const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      if (dash ? c != L'-' : !std::iswxdigit(c)) return false;
    }
    return true;
  }

  // Appends to `out`, which Token has cleared. In a%X%b the first % is at 1 and `end` is 3, so the
  // name is X and the loop goes on at 4. Inserted text is not scanned again, so a % inside a
  // replacement stays as it is.
  bool Replace(const std::wstring& raw, std::wstring& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != L'%') {
        out += raw[i];
        continue;
      }
      const std::size_t end = raw.find(L'%', i + 1);
      if (end == std::wstring::npos) return Fail(L"an unterminated %NAME%");
      if (end == i + 1) {
        out += L'%';  // %% is a percent sign
      } else {
        const auto found = replacements_.find(raw.substr(i + 1, end - i - 1));
        if (found == replacements_.end()) return Fail(L"an unknown %NAME%");
        out += found->second;
      }
      i = end;
    }
    return true;
  }

  bool Value(ScriptValue& value) {
    std::wstring type;
    if (!Token(type)) return false;
    std::wstring text;
    if (!Token(text)) return false;
    if (type == L"s") {
      value.text = text;
    } else if (type == L"d") {
      value.isNumber = true;
      wchar_t* end = nullptr;
      // Base 0 lets the prefix choose: 16 and 0x10 both give 16, while 010 gives 8.
      value.number = static_cast<DWORD>(std::wcstoul(text.c_str(), &end, 0));
      // Text without a number leaves `end` at its start, and 12x leaves it at the x; both are
      // refused.
      if (end == text.c_str() || *end != L'\0') return Fail(L"a bad number");
    } else {
      return Fail(L"an unknown value type");
    }
    return true;
  }

  // Keys up to the closing brace of their parent (or of the root).
  bool Keys(std::vector<ScriptKey>& keys) {
    for (;;) {
      if (!SkipBlanks()) return Fail(L"a missing }");
      if (text_[pos_] == L'}') {
        ++pos_;
        return true;
      }
      if (!OneKey(keys)) return false;
    }
  }

  // The inside of a key: named values and subkeys.
  bool Body(ScriptKey& key) {
    for (;;) {
      if (!SkipBlanks()) return Fail(L"a missing }");
      if (text_[pos_] == L'}') {
        ++pos_;
        return true;
      }
      // Kept because a word other than val may be a flag or a name, which OneKey has to read from
      // its start.
      const std::size_t start = pos_;
      std::wstring word;
      if (!Token(word)) return false;
      // Token drops the quotes, so 'val' is the keyword too; a subkey of that name can be written
      // only behind a flag, as in NoRemove val.
      if (word == L"val") {
        ScriptValue value;
        if (!Token(value.name) || !Expect(L'=') || !Value(value)) return false;
        key.values.push_back(std::move(value));
        continue;
      }
      pos_ = start;  // a subkey
      if (!OneKey(key.keys)) return false;
    }
  }

  // Reads [flag] name [= value] [{ body }], the default value before the block. The key joins
  // `out` only when all its parts were read.
  bool OneKey(std::vector<ScriptKey>& out) {
    std::wstring word;
    if (!Token(word)) return false;
    ScriptKey key;
    if (word == L"NoRemove" || word == L"ForceRemove" || word == L"Delete") {
      key.flag = word == L"NoRemove"      ? ScriptKey::Flag::kNoRemove
                 : word == L"ForceRemove" ? ScriptKey::Flag::kForceRemove
                                          : ScriptKey::Flag::kDelete;
      if (!Token(word)) return false;
    }
    key.name = word;
    if (Peek(L'=')) {
      ++pos_;
      key.hasDefault = true;
      if (!Value(key.defaultValue)) return false;
    }
    if (Peek(L'{')) {
      ++pos_;
      if (!Body(key)) return false;
    }
    out.push_back(std::move(key));
    return true;
  }

  // Both references must outlive the parser, which ParseRegistryScript uses as a temporary within
  // one expression.
  const std::wstring& text_;
  const Replacements& replacements_;
  std::size_t pos_ = 0;
  std::wstring error_;
};

// Maps a root name, matched in exact case, to a predefined key. Only HKCR depends on `classes`:
// per user it becomes HKEY_CURRENT_USER plus a prefix that the caller has to open.
bool RootOf(const std::wstring& name, ClassesRoot classes, HKEY& root, std::wstring& prefix) {
  prefix.clear();
  if (name == L"HKCR" || name == L"HKEY_CLASSES_ROOT") {
    if (classes == ClassesRoot::kPerUser) {
      root = HKEY_CURRENT_USER;
      prefix = L"Software\\Classes";
    } else {
      root = HKEY_CLASSES_ROOT;
    }
  } else if (name == L"HKLM" || name == L"HKEY_LOCAL_MACHINE") {
    root = HKEY_LOCAL_MACHINE;
  } else if (name == L"HKCU" || name == L"HKEY_CURRENT_USER") {
    root = HKEY_CURRENT_USER;
  } else {
    return false;
  }
  return true;
}

HRESULT SetValue(HKEY key, const ScriptValue& value) {
  const wchar_t* name = value.name.empty() ? nullptr : value.name.c_str();
  LONG rc;
  if (value.isNumber) {
    rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number),
                        sizeof value.number);
  } else {
    // The size is in bytes and includes the terminating zero: ab takes (2 + 1) * 2 = 6.
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                        static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t)));
  }
  return HRESULT_FROM_WIN32(rc);
}

// A key that is not there counts as removed, so a repeated run does not fail here.
HRESULT DeleteTree(HKEY parent, const std::wstring& name) {
  const LONG rc = RegDeleteTreeW(parent, name.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  // RegDeleteTree empties the key; the key itself may be left.
  const LONG rc2 = RegDeleteKeyW(parent, name.c_str());
  return rc2 == ERROR_SUCCESS || rc2 == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc2);
}

HRESULT RegisterKey(HKEY parent, const ScriptKey& key) {
  if (key.flag == ScriptKey::Flag::kDelete) return DeleteTree(parent, key.name);
  if (key.flag == ScriptKey::Flag::kForceRemove) {
    if (HRESULT hr = DeleteTree(parent, key.name); FAILED(hr)) return hr;
  }
  HKEY handle = nullptr;
  LONG rc = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                            &handle, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  HRESULT hr = S_OK;
  if (key.hasDefault) hr = SetValue(handle, key.defaultValue);
  for (const ScriptValue& value : key.values) {
    if (SUCCEEDED(hr)) hr = SetValue(handle, value);
  }
  for (const ScriptKey& sub : key.keys) {
    if (SUCCEEDED(hr)) hr = RegisterKey(handle, sub);
  }
  RegCloseKey(handle);
  return hr;
}

// Without NoRemove the whole tree goes, entries unknown to the script included. With it the key
// and its default value stay, and only the named values and the subkeys are handled: for NoRemove
// A { B }, A is kept and B deleted.
HRESULT UnregisterKey(HKEY parent, const ScriptKey& key) {
  if (key.flag != ScriptKey::Flag::kNoRemove) return DeleteTree(parent, key.name);
  HKEY handle = nullptr;
  const LONG rc = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_READ | KEY_WRITE, &handle);
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  HRESULT hr = S_OK;
  for (const ScriptValue& value : key.values) {
    const LONG vrc = RegDeleteValueW(handle, value.name.c_str());
    // Removal inside a kept key goes on after a failure and reports the first one, where
    // RegisterKey stops.
    if (vrc != ERROR_SUCCESS && vrc != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr)) {
      hr = HRESULT_FROM_WIN32(vrc);
    }
  }
  for (auto sub = key.keys.rbegin(); sub != key.keys.rend(); ++sub) {
    const HRESULT shr = UnregisterKey(handle, *sub);
    if (FAILED(shr) && SUCCEEDED(hr)) hr = shr;
  }
  RegCloseKey(handle);
  return hr;
}

template <class Apply>
HRESULT ForEachRoot(const std::vector<RegistryScript>& scripts, ClassesRoot classes, bool creating,
                    Apply&& apply) {
  for (const RegistryScript& script : scripts) {
    HKEY root = nullptr;
    std::wstring prefix;
    if (!RootOf(script.root, classes, root, prefix)) return E_INVALIDARG;
    HKEY base = root;
    if (!prefix.empty()) {
      LONG rc = creating ? RegCreateKeyExW(root, prefix.c_str(), 0, nullptr, 0,
                                           KEY_READ | KEY_WRITE, nullptr, &base, nullptr)
                         : RegOpenKeyExW(root, prefix.c_str(), 0, KEY_READ | KEY_WRITE, &base);
      if (rc == ERROR_FILE_NOT_FOUND && !creating) continue;
      if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    }
    HRESULT hr = S_OK;
    for (const ScriptKey& key : script.keys) {
      if (SUCCEEDED(hr)) hr = apply(base, key);
    }
    if (base != root) RegCloseKey(base);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

bool ParseRegistryScript(const std::wstring& text, const Replacements& replacements,
                         std::vector<RegistryScript>& scripts, std::wstring& error) {
  return Parser(text, replacements).Parse(scripts, error);
}

HRESULT RegisterScript(const std::vector<RegistryScript>& scripts, ClassesRoot classes) {
  return ForEachRoot(scripts, classes, true, RegisterKey);
}

HRESULT UnregisterScript(const std::vector<RegistryScript>& scripts, ClassesRoot classes) {
  return ForEachRoot(scripts, classes, false, UnregisterKey);
}

HRESULT UpdateRegistryFromResource(HMODULE module, int id, bool registering,
                                   const Replacements& replacements, ClassesRoot classes) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"REGISTRY");
  if (resource == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL loaded = LoadResource(module, resource);
  const DWORD size = SizeofResource(module, resource);
  const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  // The scripts are plain ASCII text.
  std::wstring text;
  text.reserve(size);
  // A resource need not end in a zero byte, so its size bounds the loop as well.
  for (DWORD i = 0; i < size && bytes[i] != '\0'; ++i) {
    // Through unsigned char a byte above 0x7F keeps its value instead of being sign-extended.
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
  }
  std::vector<RegistryScript> scripts;
  std::wstring error;
  if (!ParseRegistryScript(text, replacements, scripts, error)) return E_FAIL;
  return registering ? RegisterScript(scripts, classes) : UnregisterScript(scripts, classes);
}

}  // namespace sivrek::windows
