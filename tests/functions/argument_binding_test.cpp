/*
 * Checks how fastcall arguments are spread over parameter slots by two binders that share one
 * description of the parameters. The in-line binder matches keywords by object identity against a
 * tuple of interned names kept in the description's cell, and answers false, with no exception
 * pending, for a call it does not take. The general binder compares the characters instead and
 * returns a result whose error carries the message for the caller. Values lie in one array,
 * positional ones first and keyword ones after them in the order of the keyword tuple. The cells
 * are static and stay filled, so a test that needs an empty one has its own.
 */
#include "functions/argument_binding.h"

#include <Python.h>

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string_view>

#include "boundary/owned_ref.h"

namespace velk {
namespace {

// At namespace scope because the descriptions refer to these names rather than hold copies.
constexpr std::array<std::string_view, 2> kNames = {"alpha", "beta"};

// Both parameters are required and can be given by position or keyword, so a call binds when each
// of the two slots is filled exactly once.
constexpr ArgumentDescription described(OnceCell* cell) {
  return ArgumentDescription{
      .function_name = "f",
      .positional_names = kNames,
      .keyword_only = {},
      .class_name = std::nullopt,
      .positional_only_count = 0,
      .required_positional_count = 2,
      .interned_names = cell,
  };
}

// A cell for each test: a cell keeps what it holds for good.
constinit OnceCell identity_cell;
constinit OnceCell bytes_cell;
constinit OnceCell refused_cell;
// Has to be still empty when its test starts, since that test checks that a failed attempt stores
// nothing.
constinit OnceCell exhausted_cell;

OwnedRef interned(const char* text) { return OwnedRef::steal(PyUnicode_InternFromString(text)); }

// A str with the same characters that is not the interned object.
OwnedRef fresh(const char* text) { return OwnedRef::steal(PyUnicode_FromString(text)); }

// PyTuple_Pack takes references of its own, so the two passed in can be dropped on return.
OwnedRef pair(OwnedRef first, OwnedRef second) {
  return OwnedRef::steal(PyTuple_Pack(2, first.get(), second.get()));
}

// The slots start out null, so a parameter that was given no value can be told from one that was.
struct Call {
  std::array<PyObject*, 2> args;
  std::array<PyObject*, 2> slots = {};
};

// The keywords come in the reverse of the parameters' order: args[0] belongs to "beta" and must
// land in slots[1], args[1] belongs to "alpha" and must land in slots[0].
TEST(InLineBinder, MatchesTheInternedNamesByIdentity) {
  constexpr ArgumentDescription description = described(&identity_cell);
  OwnedRef x = OwnedRef::steal(PyLong_FromLong(1));
  OwnedRef y = OwnedRef::steal(PyLong_FromLong(2));
  OwnedRef kwnames = pair(interned("beta"), interned("alpha"));
  Call call{{x.get(), y.get()}};
  ASSERT_TRUE(bind_fastcall_arguments_in_line(description, call.args.data(), 0, kwnames.get(),
                                              call.slots.data()));
  EXPECT_EQ(call.slots[0], y.get());
  EXPECT_EQ(call.slots[1], x.get());
  // The cell now holds the interpreter's own interned names, in order.
  PyObject* names = identity_cell.get();
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(PyTuple_GET_SIZE(names), 2);
  EXPECT_EQ(PyTuple_GET_ITEM(names, 0), interned("alpha").get());
  EXPECT_EQ(PyTuple_GET_ITEM(names, 1), interned("beta").get());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(InLineBinder, LeavesOtherStrsWithTheSameBytesToTheGeneralBinder) {
  constexpr ArgumentDescription description = described(&bytes_cell);
  OwnedRef x = OwnedRef::steal(PyLong_FromLong(1));
  OwnedRef y = OwnedRef::steal(PyLong_FromLong(2));
  OwnedRef kwnames = pair(fresh("beta"), fresh("alpha"));
  // Guards the premise of the test: were the fresh str the interned object itself, the in-line
  // binder would rightly match it and the refusal below would prove nothing.
  ASSERT_NE(PyTuple_GET_ITEM(kwnames.get(), 0), interned("beta").get());
  Call call{{x.get(), y.get()}};
  EXPECT_FALSE(bind_fastcall_arguments_in_line(description, call.args.data(), 0, kwnames.get(),
                                               call.slots.data()));
  // Emptied so that the values checked below can have been stored by the general binder alone.
  call.slots = {};
  ASSERT_TRUE(bind_fastcall_arguments_in_general(description, call.args.data(), 0,
                                                 kwnames.get(), call.slots.data(), 2)
                  .ok());
  EXPECT_EQ(call.slots[0], y.get());
  EXPECT_EQ(call.slots[1], x.get());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(InLineBinder, RefusesEveryCallThatIsGoingToFail) {
  constexpr ArgumentDescription description = described(&refused_cell);
  OwnedRef x = OwnedRef::steal(PyLong_FromLong(1));
  const auto binds = [&](Py_ssize_t count, PyObject* kwnames) {
    // Three values, so that the calls with one argument too many still have a real object behind
    // each count.
    std::array<PyObject*, 3> args = {x.get(), x.get(), x.get()};
    std::array<PyObject*, 2> slots = {};
    // Opaque to the compiler, which would otherwise warn about the copy
    // past the slots that the count test rules out.
    volatile Py_ssize_t nargs = count;
    return bind_fastcall_arguments_in_line(description, args.data(), nargs, kwnames, slots.data());
  };
  EXPECT_TRUE(binds(2, nullptr));
  EXPECT_FALSE(binds(3, nullptr));  // too many
  EXPECT_FALSE(binds(1, nullptr));  // missing
  OwnedRef alpha = OwnedRef::steal(PyTuple_Pack(1, interned("alpha").get()));
  OwnedRef beta = OwnedRef::steal(PyTuple_Pack(1, interned("beta").get()));
  OwnedRef gamma = OwnedRef::steal(PyTuple_Pack(1, interned("gamma").get()));
  OwnedRef both = pair(interned("alpha"), interned("alpha"));
  // The positional value fills "alpha" and the next one in the array goes to "beta", which makes
  // two values for two parameters.
  EXPECT_TRUE(binds(1, beta.get()));
  EXPECT_FALSE(binds(1, alpha.get()));   // given twice
  // The total is the right one, two values for two parameters, so comparing counts cannot refuse
  // this call; the second "alpha" finds its slot taken while "beta" stays without a value.
  EXPECT_FALSE(binds(0, both.get()));    // given twice, both by keyword
  EXPECT_FALSE(binds(1, gamma.get()));   // unknown
  EXPECT_FALSE(binds(0, beta.get()));    // missing beside a keyword
  EXPECT_FALSE(binds(2, beta.get()));    // too many beside a keyword
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// With no cell there is no tuple to compare identities with, so even an interned "beta" is
// refused, while a purely positional call still binds. Making the names gives null, as there is
// nowhere to keep them.
TEST(InLineBinder, WithoutACellMatchesNoKeyword) {
  constexpr ArgumentDescription description = described(nullptr);
  OwnedRef x = OwnedRef::steal(PyLong_FromLong(1));
  OwnedRef beta = OwnedRef::steal(PyTuple_Pack(1, interned("beta").get()));
  std::array<PyObject*, 2> args = {x.get(), x.get()};
  std::array<PyObject*, 2> slots = {};
  EXPECT_TRUE(bind_fastcall_arguments_in_line(description, args.data(), 2, nullptr, slots.data()));
  slots = {};
  EXPECT_FALSE(bind_fastcall_arguments_in_line(description, args.data(), 1, beta.get(), slots.data()));
  EXPECT_EQ(make_interned_names(description), nullptr);
}

TEST(GeneralBinder, SaysWasForOneArgumentTooMany) {
  // sum_as_string never meets this: with two parameters, too many is three.
  constexpr ArgumentDescription none{
      .function_name = "g",
      .positional_names = {},
      .keyword_only = {},
      .class_name = std::nullopt,
      .positional_only_count = 0,
      .required_positional_count = 0,
  };
  OwnedRef x = OwnedRef::steal(PyLong_FromLong(1));
  std::array<PyObject*, 1> args = {x.get()};
  // Gives an empty text for a call that binds, so success and failure are compared in the same
  // way.
  const auto message = [&](Py_ssize_t nargs) {
    Result<void> bound = bind_fastcall_arguments_in_general(none, args.data(), nargs, nullptr,
                                                            nullptr, 0);
    return bound.ok() ? Text() : bound.error().text();
  };
  EXPECT_EQ(message(1), make_text("g() takes 0 positional arguments but 1 was given"));
  EXPECT_EQ(message(0), Text());
}

// Descriptions whose names are the first two of three, so that a look one
// past the end meets a name; "beta" is not followed by a NUL.
constexpr char kPacked[] = "betagamma";
// The view ends after four characters, but the bytes run on: a comparison that looked for a
// terminating NUL would read "betagamma" and miss the keyword "beta".
constexpr std::array<std::string_view, 3> kMatchable = {"alpha", std::string_view(kPacked, 4),
                                                        "gamma"};
// The third name is not valid UTF-8, so no str can be made from it; an attempt to intern it would
// fail and show in the result.
constexpr std::array<std::string_view, 3> kUnmakable = {"alpha", "beta", "\xff"};
constinit OnceCell first_two_cell;

// The span still points into the caller's array, which must outlive the description and hold at
// least two names.
constexpr ArgumentDescription first_two(std::span<const std::string_view> names, OnceCell* cell) {
  return ArgumentDescription{
      .function_name = "f",
      .positional_names = names.first(2),
      .keyword_only = {},
      .class_name = std::nullopt,
      .positional_only_count = 0,
      .required_positional_count = 2,
      .interned_names = cell,
  };
}

TEST(GeneralBinder, MatchesTheNamesExactlyAndNothingPastThem) {
  constexpr ArgumentDescription description = first_two(kMatchable, nullptr);
  OwnedRef x = OwnedRef::steal(PyLong_FromLong(1));
  std::array<PyObject*, 3> args = {x.get(), x.get(), x.get()};
  const auto message = [&](Py_ssize_t nargs, PyObject* kwnames) {
    // One slot more than the two the binder is told of, as a marker for a write past the end.
    std::array<PyObject*, 3> slots = {};
    Result<void> bound = bind_fastcall_arguments_in_general(description, args.data(), nargs,
                                                            kwnames, slots.data(), 2);
    EXPECT_EQ(slots[2], nullptr);  // never a slot past the parameters
    return bound.ok() ? Text() : bound.error().text();
  };
  OwnedRef beta = OwnedRef::steal(PyTuple_Pack(1, fresh("beta").get()));
  OwnedRef gamma = OwnedRef::steal(PyTuple_Pack(1, fresh("gamma").get()));
  EXPECT_EQ(message(1, beta.get()), Text());
  // "gamma" is the very next entry after the described names, so a search that ran one too far
  // would accept it instead of reporting it.
  EXPECT_EQ(message(1, gamma.get()), make_text("f() got an unexpected keyword argument 'gamma'"));
  EXPECT_EQ(message(3, nullptr), make_text("f() takes 2 positional arguments but 3 were given"));
}

TEST(InternedNames, AreMadeForTheParametersOnly) {
  constexpr ArgumentDescription description = first_two(kUnmakable, &first_two_cell);
  // Comes out non-null only if the work stops after "alpha" and "beta".
  PyObject* made = make_interned_names(description);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(PyTuple_GET_SIZE(made), 2);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

void* no_memory(void*, std::size_t) { return nullptr; }
void* no_memory_calloc(void*, std::size_t, std::size_t) { return nullptr; }
void* no_memory_realloc(void*, void*, std::size_t) { return nullptr; }
// Does nothing on a free: a block released while the failing allocators are installed may come
// from the saved ones, and losing it is better than freeing it through the wrong allocator.
void keep_memory(void*, void*) {}

TEST(InternedNames, ThatCannotBeMadeLeaveTheCellEmptyAndNoExceptionPending) {
  constexpr ArgumentDescription description = described(&exhausted_cell);
  PyMemAllocatorEx saved_mem{};
  PyMemAllocatorEx saved_obj{};
  // Both allocators are saved first because they must be put back before other Python code needs
  // memory.
  PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &saved_mem);
  PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &saved_obj);
  PyMemAllocatorEx failing{nullptr, no_memory, no_memory_calloc, no_memory_realloc, keep_memory};
  PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &failing);
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &failing);
  PyObject* made = make_interned_names(description);
  // Noted while allocation still fails but asserted after the allocators are restored, so that no
  // check runs without memory.
  const bool pending = PyErr_Occurred() != nullptr;
  PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved_mem);
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &saved_obj);
  EXPECT_EQ(made, nullptr);
  EXPECT_FALSE(pending);
  // The cell must stay empty after the failure, as a cell keeps what it is given and the retry
  // below could not fill it otherwise.
  EXPECT_EQ(exhausted_cell.get(), nullptr);
  // With memory again, the next keyword call makes them.
  made = make_interned_names(description);
  ASSERT_NE(made, nullptr);
  // The pointer returned is the cell's own object, so the test holds no reference to release, and
  // a later lookup gives the same tuple.
  EXPECT_EQ(made, exhausted_cell.get());
  EXPECT_EQ(interned_names(description), made);
}

}  // namespace
}  // namespace velk
