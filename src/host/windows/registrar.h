// A small registrar for the host's registry scripts (resources of type REGISTRY): keys in braces,
// default values "= s 'text'" or "= d number", named values "val Name = s 'text'", and the key
// flags NoRemove (never removed on unregistration), ForceRemove (replaced as a whole on
// registration) and Delete (removed on registration). %NAME% in names and values is replaced from
// a table (%APPID%, %MODULE%).
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace sivrek::windows {

struct ScriptValue {
  std::wstring name;  // empty for the key's default value
  bool isNumber = false;
  std::wstring text;
  DWORD number = 0;
};

struct ScriptKey {
  enum class Flag { kNone, kNoRemove, kForceRemove, kDelete } flag = Flag::kNone;
  std::wstring name;
  bool hasDefault = false;
  ScriptValue defaultValue;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> keys;
};

struct RegistryScript {
  std::wstring root;  // "HKCR", "HKLM", "HKCU" (long forms accepted)
  std::vector<ScriptKey> keys;
};

using Replacements = std::map<std::wstring, std::wstring>;

// Parses a script; false with a reason in `error` when it is malformed.
bool ParseRegistryScript(const std::wstring& text, const Replacements& replacements,
                         std::vector<RegistryScript>& scripts, std::wstring& error);

// Where HKCR points: the machine's classes, or the current user's (HKCU\Software\Classes) for
// per-user registration.
enum class ClassesRoot { kMachine, kPerUser };

// Applies or removes a parsed script. Returns S_OK or the first failure as an HRESULT.
HRESULT RegisterScript(const std::vector<RegistryScript>& scripts, ClassesRoot classes);
HRESULT UnregisterScript(const std::vector<RegistryScript>& scripts, ClassesRoot classes);

// Applies (register true) or removes the REGISTRY resource `id` of `module`.
HRESULT UpdateRegistryFromResource(HMODULE module, int id, bool registering,
                                   const Replacements& replacements, ClassesRoot classes);

}  // namespace sivrek::windows
