// Answers `get(section, key)` of the standard library's parser from its dictionaries.
//
// What `RawConfigParser.get(section, key)` does in the stock code of 3.9 to 3.15 (the same in
// each): `_unify_values` takes `_sections[section]` and chains it with `_defaults` behind an empty
// dictionary in a ChainMap; `optionxform` lowers the key (every key of the readers' table is lower
// case already); the ChainMap gives the section's value, or else the default. Then
// `_interpolation.before_get` hands the value back unchanged (`Interpolation`), or, for
// `BasicInterpolation`, asks `get` for the raw value again, holds the depth 1 against
// MAX_INTERPOLATION_DEPTH and gives a value without "%" back unchanged (the empty text as
// ''.join([]) gives it). This unit gives that value itself, and only once all of this is proved:
//  - no tracer or profiler observes calls on the thread, nor (3.12 on) a tool of sys.monitoring the
//    events of every code or of a function that `get` runs, no tool is in use and no function
//    that `get` runs is still instrumented for a tool's events; frames are evaluated by the
//    interpreter's own loop, the interpreter has no work pending for its next check between
//    bytecodes (which the first bytecode of `get` would run), and the recursion limit leaves room
//    for every frame that the call would open;
//  - the parser's type resolves `get`, `optionxform` and `_unify_values` to the stock functions
//    (those whose globals are the interpreter's own configparser's, whose qualified names are
//    theirs and whose code has the digest pinned for the release, so that a patch made at any
//    time, or an edited library, is told apart) through generic attribute lookup, and has nothing
//    but a built-in non-data descriptor for the attributes read from the instance; `get` keeps its
//    keyword defaults raw=False and vars=None;
//  - the instance's dictionary shadows none of those methods and holds `_sections` and `_defaults`
//    as exact dicts and `_interpolation`, whose type resolves `before_get` (and
//    `_interpolate_some`) to the stock functions of `BasicInterpolation` or of `Interpolation`,
//    again unshadowed by its instance;
//  - configparser binds MAX_INTERPOLATION_DEPTH to an int of at least 1 and `_ChainMap` to a class
//    whose metatype calls it as `type` does, that is not abstract and has no finaliser, whose
//    construction and `__getitem__` are collections' own, with `list` and `KeyError` resolving to
//    the built-ins there;
//  - the section is an exact dict in `_sections`, the key is in it (or else in `_defaults`) with an
//    exact str for value, and the value holds no "%" where the interpolation expands;
//  - every dictionary probed holds only exact str keys, whose comparison runs no code;
//  - the proof itself changed nothing and allocated nothing (an instance dictionary not yet made
//    is not made, and a code met for the first time is only put aside, to be recognised once the
//    proof is over), so that no collection ran code in its middle, and every object it read
//    without owning it stayed alive while it read it.
// A proof is kept with its validity (marks.hpp): what it rests on, the dictionaries it read, the
// types and metatypes it looked up in and the functions it resolved, checked by marks up to 3.11
// and by the watchers' epoch from 3.12 on; a call checks that instead of proving again, and what
// no event covers: the identities of the parser's and the interpolation's types (by tag, since
// `__class__` assignment changes no type and a type may be made at a freed one's address) and of
// the parser's dictionary, the interpolation's attributes, ChainMap's metatype, and every check
// above of what watches or interrupts `get`'s frames. A type that its dictionaries alone rule out
// is refused on its tag. Anything else steps aside to the call of `get`, which then raises or
// answers as it always did.
#include "fast.hpp"
#include "stock.hpp"

namespace proc_conf::fast {
namespace {

using namespace stock;

// Deepest nesting of calls below a reader that `get` reaches on the way proved here, with room
// to spare: the reader's own call, get, before_get, _interpolate_some, get again, _unify_values,
// the ChainMap's construction and __init__, and the native calls among them.
constexpr int kFramesOfGet = 16;

// The instance dictionary of `object`, or null when it has none to read.
PyObject* instance_dict(PyObject* object) {
    bool has_slot = false;
    return interpreter::existing_instance_dict(object, has_slot);
}

PyObject* probe_exact_dict(PyObject* dict, const Ref& name) {
    PyObject* found = probe(dict, name);
    return found && PyDict_CheckExact(found) && keys_are_plain(found) ? found : nullptr;
}

}  // namespace

// ---- The parser -------------------------------------------------------------------------------

// The identities of the parser's type, of its dictionary and of the interpolation, and the
// attributes an interpolation keeps beside itself, change without an event; a type's tag also
// tells a type made at the address of a freed one.
bool ParserProof::unchanged(PyObject* parser) const {
    if (!validity.holds() || recognition != stock::recognition() || !type.holds(Py_TYPE(parser)) ||
        !validity.holds(get) || !validity.holds_defaults(get) || !validity.holds(optionxform) ||
        !validity.holds(unify_values) ||
        (get.stock && !validity.holds_keyword_defaults(get, get_keyword_defaults)) ||
        !validity.holds(dict, instance_dict(parser)))
        return false;
    return !interpolation || (interpolation_type.holds(Py_TYPE(interpolation)) &&
                              interpolation_attributes_unchanged() && validity.holds(before_get) &&
                              validity.holds(interpolate_some));
}

bool ParserProof::interpolation_attributes_unchanged() const {
    if (interpolation_inline.keys)
        return interpreter::inline_attributes(interpolation) == interpolation_inline;
    return validity.holds(interpolation_dict, instance_dict(interpolation));
}

namespace {

// raw=False, vars=None and fallback=configparser's sentinel, as a call with two arguments leaves
// them, and nothing else: a default taken away makes that call raise.
bool defaults_read_interpolated(PyObject* keyword_defaults) {
    constexpr Py_ssize_t kKeywordOnly = 3;
    return keyword_defaults && PyDict_CheckExact(keyword_defaults) &&
           PyDict_GET_SIZE(keyword_defaults) == kKeywordOnly && keys_are_plain(keyword_defaults) &&
           probe(keyword_defaults, names().raw) == Py_False &&
           probe(keyword_defaults, names().vars) == Py_None &&
           probe(keyword_defaults, names().fallback) ==
               probe(configparser_namespace(), names().unset);
}

bool prove_parser_type(ParserProof& proof, PyTypeObject* type) {
    proof.get = resolve(type, names().get, raw_get);
    proof.optionxform = resolve(type, names().optionxform, raw_optionxform);
    proof.unify_values = resolve(type, names().unify_values, raw_unify_values);
    proof.type = mark_type(type);
    // What the type's dictionaries alone decide holds as long as its version tag.
    if (proof.get.foreign || proof.optionxform.foreign || proof.unify_values.foreign ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        !left_to_instances(type, names().sections) || !left_to_instances(type, names().defaults) ||
        !left_to_instances(type, names().interpolation)) {
        state.disproved_type = proof.type;
        return false;
    }
    if (!proof.get.stock) return false;
    PyObject* keyword_defaults = PyFunction_GET_KW_DEFAULTS(proof.get.found);
    proof.get_keyword_defaults = proof.validity.rest_on(keyword_defaults);
    return proof.type.type && proof.optionxform.stock && proof.unify_values.stock &&
           defaults_read_interpolated(keyword_defaults);
}

// Every parser's __init__ gives it a dictionary of its own (its converters list dir() of it); one
// that keeps its attributes beside itself instead (3.11 on) is not read.
bool prove_instance(ParserProof& proof, PyObject* parser) {
    PyObject* dict = instance_dict(parser);
    proof.dict = proof.validity.rest_on(dict);
    if (!dict || !PyDict_CheckExact(dict) || !keys_are_plain(dict) ||
        !lacks(dict, {&names().get, &names().optionxform, &names().unify_values}))
        return false;
    proof.sections = probe_exact_dict(dict, names().sections);
    proof.defaults = probe_exact_dict(dict, names().defaults);
    proof.interpolation = probe(dict, names().interpolation);
    return proof.sections && proof.defaults && proof.interpolation;
}

// Whether the interpolation's own attributes shadow none of its methods: read from its dictionary,
// or from the names of the attributes it keeps beside it (3.11), and never by making either.
bool interpolation_unshadowed(ParserProof& proof) {
    bool has_slot = false;
    PyObject* dict = interpreter::existing_instance_dict(proof.interpolation, has_slot);
    proof.interpolation_dict = proof.validity.rest_on(dict);
    if (has_slot) {
        return !dict || (PyDict_CheckExact(dict) && keys_are_plain(dict) &&
                         lacks(dict, {&names().before_get, &names().interpolate_some}));
    }
    interpreter::InlineAttributes attributes = interpreter::inline_attributes(proof.interpolation);
    if (!attributes.keys || interpreter::inline_index(attributes, names().before_get.get()) != -1 ||
        interpreter::inline_index(attributes, names().interpolate_some.get()) != -1)
        return false;
    proof.interpolation_inline = attributes;
    return true;
}

bool prove_interpolation(ParserProof& proof) {
    PyTypeObject* type = Py_TYPE(proof.interpolation);
    proof.before_get = resolve(type, names().before_get, basic_before_get);
    proof.interpolate_some = resolve(type, names().interpolate_some, basic_interpolate_some);
    proof.expands = proof.before_get.stock;
    if (!proof.expands) proof.before_get = resolve(type, names().before_get, plain_before_get);
    proof.interpolation_type = mark_type(type);
    return proof.before_get.stock && (!proof.expands || proof.interpolate_some.stock) &&
           type->tp_getattro == PyObject_GenericGetAttr && proof.interpolation_type.type &&
           interpolation_unshadowed(proof);
}

// Runs no code and allocates nothing, so that what it reads stays alive while it reads it.
bool prove_parser(PyObject* parser) {
    ParserProof proof;
    proof.validity.open();
    proof.number = ++state.proofs_made;
    proof.recognition = recognition();
    // Each step is taken even after one has failed, so that one call puts aside every code met
    // for the first time.
    bool type_proved = prove_parser_type(proof, Py_TYPE(parser));
    bool instance_proved = prove_instance(proof, parser);
    proof.proved =
        proof.interpolation && prove_interpolation(proof) && type_proved && instance_proved;
    for (const Resolved* function : {&proof.get, &proof.optionxform, &proof.unify_values,
                                     &proof.before_get, &proof.interpolate_some})
        proof.validity.rest_on(*function);
    proof.validity.close();
    state.parser_proof = proof;
    return proof.proved;
}

// ---- Kept answers -----------------------------------------------------------------------------

// Whether `kept` was made under the proof in force from dictionaries that are unchanged; it
// then answers, or steps aside, as it did.
bool answer_holds(const KeptAnswer& kept) {
    return kept.proof == state.parser_proof.number &&
           version_holds(state.parser_proof.sections, kept.sections_version) &&
           (!kept.section || later_version_holds(kept.section, kept.section_version)) &&
           (!kept.defaults_version ||
            later_version_holds(state.parser_proof.defaults, kept.defaults_version));
}

// A dictionary's version from the moment it is watched (marks.hpp); 0 where it cannot be.
std::uint64_t watched_version(PyObject* dict) { return watch(dict) ? dict_version(dict) : 0; }

// What before_get hands back for `value`, or null where that takes running it.
PyObject* interpolated(PyObject* value) {
    if (!PyUnicode_CheckExact(value)) return nullptr;
    if (!state.parser_proof.expands) return value;
    Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    if (length == 0) return names().empty.get();
    return PyUnicode_FindChar(value, '%', 0, length, 1) == -1 ? value : nullptr;
}

// Reads the setting afresh; a kept answer of nothing (a missing section or key, a value that
// takes the interpolation's code) makes later calls step aside at once while it holds.
void read(PyObject* setting, KeptAnswer& kept) {
    PyObject* sections = state.parser_proof.sections;
    PyObject* defaults = state.parser_proof.defaults;
    kept = {state.parser_proof.number, watched_version(sections), nullptr, 0, 0, {}};
    if (!kept.sections_version || !keys_are_plain(sections)) return;
    PyObject* section = PyDict_GetItemWithError(sections, PyTuple_GET_ITEM(setting, 0));
    if (!section || !PyDict_CheckExact(section)) return;
    kept.section = section;
    kept.section_version = watched_version(section);
    if (!kept.section_version || !keys_are_plain(section)) return;
    PyObject* key = PyTuple_GET_ITEM(setting, 1);
    PyObject* value = PyDict_GetItemWithError(section, key);
    if (!value) {
        kept.defaults_version = watched_version(defaults);
        if (!kept.defaults_version || !keys_are_plain(defaults) ||
            !(value = PyDict_GetItemWithError(defaults, key)))
            return;
    }
    kept.answer = Unowned<ByParser>(interpolated(value));
}

// Whether anything watches or interrupts the frames that `get` would open.
bool frames_of_get_unobserved(PyThreadState* thread) {
    return !interpreter::calls_observed(thread, state.monitoring) &&
           !interpreter::work_pending(thread) && interpreter::frames_evaluated_by_default(thread) &&
           interpreter::recursion_room(thread, kFramesOfGet);
}

// Whether a tool of sys.monitoring receives the events of a function that `get` runs (3.12 on);
// the proofs rest on their codes.
bool codes_of_get_observed() {
    return state.parser_proof.validity.codes_observed() || chain_map_observed();
}

// A kept answer of nothing steps the read aside while the parser's dictionary and those the
// answer was read from are unchanged: `get` answers then, whatever the types' marks would say,
// so they are not read. The parser's own dictionary keeps what the proof found in it alive.
bool steps_aside_as_kept(PyObject* parser, const KeptAnswer& kept) {
    const ParserProof& proof = state.parser_proof;
    return !kept.answer && kept.proof == proof.number && proof.dict.dict &&
           proof.validity.holds() && proof.validity.holds(proof.dict, instance_dict(parser)) &&
           answer_holds(kept);
}

}  // namespace

Unowned<ByParser> stock_answer(PyObject* parser, PyObject* setting, KeptAnswer& kept,
                               PyThreadState* thread, bool may_run_code, bool& ran_code) {
    if (state.disproved_type.holds(Py_TYPE(parser))) return {};
    if (steps_aside_as_kept(parser, kept)) return {};
    bool unchanged = state.parser_proof.unchanged(parser);
    if (unchanged && !state.parser_proof.proved) return {};
    if (!frames_of_get_unobserved(thread)) return {};
    bool proved = modules_proved() &&
                  (unchanged ? state.parser_proof.proved : prove_parser(parser)) &&
                  !codes_of_get_observed();
    // The proofs are over: codes they met for the first time are recognised now, or forgotten,
    // since the read is all that keeps them alive; either way no answer rests on them.
    if (codes_put_aside()) {
        ran_code = recognise_put_aside(may_run_code);
        return {};
    }
    if (!proved) return {};
    if (!answer_holds(kept)) read(setting, kept);
    return kept.answer;
}

}  // namespace proc_conf::fast
