// The kestal translation functions and their result classes.

#include "python/translate.hpp"

#include "python/classes.hpp"
#include "python/errors.hpp"

#include "embed/loader.hpp"
#include "kestal/entry.hpp"

#include <fmt/format.h>

namespace corvane::python {

namespace {

constexpr Params kConfig = Params::method("PyTranslationResult", "config", {});

constexpr const char* kTierDoc =
    "Manifest-aligned aggregate compatibility tier.\n"
    "\n"
    "This is the single source of truth for the five-tier compatibility\n"
    "classification; Python and the canonical manifest must agree with\n"
    "this value. The same value is reused by the CLI `kestal check`\n"
    "reporter.";

PyError unsupported(std::string message) {
  return PyError::module(ModuleError::UnsupportedFeatureError, std::move(message));
}

template <class Record, class F>
PyObject* getter(PyObject* self, F&& body) noexcept {
  return guarded([self, &body]() -> PyResult<Ref> {
    auto& inst = instance<Record>(self);
    PyResult<Borrow> held = borrow(inst.flag, BorrowKind::Shared);
    if (!held) return fail(std::move(held.error()));
    return body(inst.record);
  });
}

// ---- notes --------------------------------------------------------------

PyObject* note_message(PyObject* self, void*) noexcept {
  return getter<NoteRecord>(self, [](const NoteRecord& r) { return make_str(r.message); });
}
PyObject* note_word(PyObject* self, void*) noexcept {
  return getter<NoteRecord>(self, [](const NoteRecord& r) { return make_str(r.word); });
}
PyObject* warning_tier(PyObject* self, void*) noexcept {
  return getter<NoteRecord>(
      self, [](const NoteRecord& r) { return make_str(kestal::tier_name(kestal::tier_of_category(r.word))); });
}
PyObject* feature_tier(PyObject* self, void*) noexcept {
  return getter<NoteRecord>(self, [](const NoteRecord& r) {
    return make_str(kestal::tier_name(kestal::tier_of_unsupported_feature(r.word)));
  });
}

PyObject* warning_repr(PyObject* self) noexcept {
  return getter<NoteRecord>(self,
                            [](const NoteRecord& r) { return make_str(fmt::format("[{}] {}", r.word, r.message)); });
}
PyObject* feature_repr(PyObject* self) noexcept {
  return getter<NoteRecord>(
      self, [](const NoteRecord& r) { return make_str(fmt::format("unsupported {}: {}", r.word, r.message)); });
}

template <class Item>
PyResult<Ref> note_list(const std::vector<Item>& items, PyResult<PyTypeObject*> (*type_of)(), std::string Item::*word) {
  PyResult<PyTypeObject*> type = type_of();
  if (!type) return fail(std::move(type.error()));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail_pending();
  for (const auto& item : items) {
    PyResult<Ref> obj = new_instance(*type, NoteRecord{item.message, item.*word});
    if (!obj) return fail(std::move(obj.error()));
    if (PyList_Append(list.get(), obj->get()) != 0) return fail_pending();
  }
  return list;
}

// ---- result -------------------------------------------------------------

PyObject* result_toml(PyObject* self, void*) noexcept {
  return getter<TranslationResultRecord>(self,
                                         [](const TranslationResultRecord& r) { return make_str(r.result.toml); });
}
PyObject* result_warnings(PyObject* self, void*) noexcept {
  return getter<TranslationResultRecord>(self, [](const TranslationResultRecord& r) {
    return note_list(kestal::collect_warning_notes(r.result), translation_warning_type,
                     &kestal::TranslationWarning::category);
  });
}
PyObject* result_unsupported(PyObject* self, void*) noexcept {
  return getter<TranslationResultRecord>(self, [](const TranslationResultRecord& r) {
    return note_list(kestal::collect_unsupported_feature_notes(r.result), unsupported_feature_type,
                     &kestal::UnsupportedFeature::feature);
  });
}
PyObject* result_ok(PyObject* self, void*) noexcept {
  return getter<TranslationResultRecord>(self, [](const TranslationResultRecord& r) -> PyResult<Ref> {
    return Ref::steal(PyBool_FromLong(r.result.ok()));
  });
}
PyObject* result_tier(PyObject* self, void*) noexcept {
  return getter<TranslationResultRecord>(
      self, [](const TranslationResultRecord& r) { return make_str(kestal::tier_name(r.result.tier())); });
}
PyObject* result_repr(PyObject* self) noexcept {
  return getter<TranslationResultRecord>(self, [](const TranslationResultRecord& r) {
    std::size_t warnings = 0, unsupported = 0;
    for (const auto& n : r.result.notes) (n.kind == kestal::CompatNoteKind::Warning ? warnings : unsupported)++;
    return make_str(fmt::format("TranslationResult(warnings={}, unsupported={})", warnings, unsupported));
  });
}

PyResult<Ref> result_config(PyObject* self) {
  auto& inst = instance<TranslationResultRecord>(self);
  PyResult<Borrow> access = borrow(inst.flag, BorrowKind::Shared);
  if (!access) return fail(std::move(access.error()));
  auto loaded = without_gil([&] { return embed::config_from_toml(inst.record.result.toml); });
  if (!loaded) return fail(embed_error_to_pyerr(loaded.error()));
  PyResult<PyTypeObject*> type = config_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, ConfigRecord{std::move(*loaded)});
}

PyResult<Ref> wrap_result(kestal::TranslationResult result) {
  PyResult<PyTypeObject*> type = translation_result_type();
  if (!type) return fail(std::move(type.error()));
  return new_instance(*type, TranslationResultRecord{std::move(result)});
}

}  // namespace

PyResult<kestal::TranslationResult> translate_args(const BoundArgs& args) {
  PyResult<std::vector<std::string>> words = text_sequence_arg(args[0], "args");
  if (!words) return fail(std::move(words.error()));
  auto parsed = kestal::parse_kestal_args(*words);
  if (!parsed) return fail(unsupported("failed to parse kestal args: " + kestal::format_compat_error(parsed.error())));
  auto result = without_gil([&] { return kestal::check_and_translate_args(*parsed); });
  if (!result) return fail(unsupported("translation failed: " + kestal::format_compat_error(result.error())));
  return std::move(*result);
}

PyResult<Ref> translate_kestal_args(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<kestal::TranslationResult> result = translate_args(args);
  if (!result) return fail(std::move(result.error()));
  return wrap_result(std::move(*result));
}

PyResult<Ref> translate_kestal_uri(PyObject* /*module*/, const BoundArgs& args) {
  PyResult<std::string> local = text_arg(args[0], "local");
  if (!local) return fail(std::move(local.error()));
  PyResult<std::optional<std::vector<std::string>>> remotes = optional_text_sequence_arg(args[1], "remotes");
  if (!remotes) return fail(std::move(remotes.error()));
  auto uri = kestal::parse_kestal_uri(*local);
  if (!uri) return fail(unsupported("invalid local URI: " + kestal::format_compat_error(uri.error())));
  std::vector<kestal::KestalChain> chains;
  if (*remotes) {
    for (const auto& text : **remotes) {
      auto chain = kestal::split_kestal_chain(text);
      if (!chain) return fail(unsupported("invalid remote URI: " + kestal::format_compat_error(chain.error())));
      chains.push_back(std::move(*chain));
    }
  }
  auto result =
      without_gil([&] { return kestal::translate_uri_pair(kestal::default_kestal_args(), {std::move(*uri)}, chains); });
  if (!result) return fail(unsupported("translation failed: " + kestal::format_compat_error(result.error())));
  return wrap_result(std::move(*result));
}

PyResult<PyTypeObject*> translation_warning_type() {
  static PyGetSetDef getset[] = {
      {"category", &note_word, nullptr, nullptr, nullptr},
      {"message", &note_message, nullptr, nullptr, nullptr},
      {"tier", &warning_tier, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<NoteRecord>("PyTranslationWarning", {});
  spec.getset = getset;
  spec.repr = &warning_repr;
  return type_object(cell, spec);
}

PyResult<PyTypeObject*> unsupported_feature_type() {
  static PyGetSetDef getset[] = {
      {"feature", &note_word, nullptr, nullptr, nullptr},
      {"message", &note_message, nullptr, nullptr, nullptr},
      {"tier", &feature_tier, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<NoteRecord>("PyUnsupportedFeature", {});
  spec.getset = getset;
  spec.repr = &feature_repr;
  return type_object(cell, spec);
}

PyResult<PyTypeObject*> translation_result_type() {
  static PyGetSetDef getset[] = {
      {"toml", &result_toml, nullptr, nullptr, nullptr},
      {"warnings", &result_warnings, nullptr, nullptr, nullptr},
      {"unsupported", &result_unsupported, nullptr, nullptr, nullptr},
      {"ok", &result_ok, nullptr, nullptr, nullptr},
      {"tier", &result_tier, nullptr, kTierDoc, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static const MethodSpec methods[] = {
      plain_spec<kConfig, result_config>(Receiver::Instance),
  };
  static OnceCell cell;
  ClassSpec spec = class_spec<TranslationResultRecord>("PyTranslationResult", methods);
  spec.getset = getset;
  spec.repr = &result_repr;
  return type_object(cell, spec);
}

}  // namespace corvane::python
