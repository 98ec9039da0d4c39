// The round trip of an error through the interpreter: handed over as the
// current exception, taken back (and a fault exception resumed), made into
// an object; and the fault exception type those steps use.
#include <Python.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "boundary/fault.h"
#include "boundary/fault_exception.h"
#include "boundary/hand_over.h"
#include "boundary/pending_error.h"

namespace velk {
namespace {

using namespace std::string_view_literals;

// Takes the interpreter's current exception for inspection.
OwnedRef raised() { return OwnedRef::steal(PyErr_GetRaisedException()); }

// Copies the bytes out, since the buffer belongs to the str and dies with it. The explicit size
// keeps embedded null characters, and a str with no UTF-8 form, such as a lone surrogate, gives
// the marker text.
std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : "<not utf-8>";
}

// The exception's args, which must be a 1-tuple holding a str.
std::string only_arg(PyObject* exception) {
  OwnedRef args = OwnedRef::steal(PyObject_GetAttrString(exception, "args"));
  // The order matters: PyTuple_GET_SIZE and PyTuple_GET_ITEM check nothing themselves, so the
  // null, tuple and size tests must come before item 0 is read.
  if (!args || !PyTuple_CheckExact(args.get()) || PyTuple_GET_SIZE(args.get()) != 1 ||
      !PyUnicode_CheckExact(PyTuple_GET_ITEM(args.get(), 0))) {
    // Drops the error of a failed attribute lookup, so that it does not stay pending into later
    // checks; when just the shape was wrong there is nothing to clear.
    PyErr_Clear();
    return "<args is not a 1-tuple of str>";
  }
  // The item is a borrowed reference, kept alive by `args` until the text has been copied.
  return utf8(PyTuple_GET_ITEM(args.get(), 0));
}

// The PyExc_ globals are PyObject pointers while Py_TYPE gives a PyTypeObject pointer; the cast
// lets the tests compare the two by identity, which a subclass would fail.
PyTypeObject* as_type(PyObject* type) { return reinterpret_cast<PyTypeObject*>(type); }

TEST(HandOverError, MessageBecomesAnExceptionOfItsType) {
  // The two escapes are the UTF-8 bytes of one character, U+00E9. The space after them also ends
  // the second escape, which would take in a following hex digit.
  hand_over_error(Error::lazy(PyExc_ValueError, "bad \xC3\xA9 value"sv));
  OwnedRef exception = raised();
  ASSERT_TRUE(exception);
  EXPECT_EQ(Py_TYPE(exception.get()), as_type(PyExc_ValueError));
  EXPECT_EQ(only_arg(exception.get()), "bad \xC3\xA9 value");
}

TEST(HandOverError, MessageMadeInAdvanceIsTheExceptionsArgument) {
  PyObject* message = PyUnicode_FromString("made before");
  ASSERT_NE(message, nullptr);
  // The first reference goes to the error below. This second one keeps the str alive, so that its
  // address cannot be reused before the comparison at the end.
  OwnedRef keep = OwnedRef::borrow(message);
  hand_over_error(Error::lazy(PyExc_ValueError, OwnedRef::steal(message)));
  OwnedRef exception = raised();
  ASSERT_TRUE(exception);
  EXPECT_EQ(Py_TYPE(exception.get()), as_type(PyExc_ValueError));
  OwnedRef args = OwnedRef::steal(PyObject_GetAttrString(exception.get(), "args"));
  ASSERT_TRUE(args);
  ASSERT_EQ(PyTuple_GET_SIZE(args.get()), 1);
  // Identity rather than equal text: a str rebuilt from the same characters would fail here.
  EXPECT_EQ(PyTuple_GET_ITEM(args.get(), 0), keep.get());
}

// Every kind of error, moved into a new one and assigned over one with a
// long text, keeps its kind, object, type and text; what it leaves behind
// holds no object.
TEST(ErrorMoves, KeepEveryPart) {
  // Long enough that a string type with an inline buffer for short text would need the heap, so
  // the moves meet both short and long storage.
  const std::string long_text(100, 'x');
  OwnedRef exception = OwnedRef::steal(PyObject_CallNoArgs(PyExc_KeyError));
  OwnedRef message = OwnedRef::steal(PyUnicode_FromString("in advance"));
  ASSERT_TRUE(exception && message);
  // Called twice to get two separate sets, one to move from and one to compare with. Both borrow
  // the same `exception` and `message`, so their object pointers must be equal.
  const auto cases = [&] {
    std::vector<Error> made;
    made.push_back(Error::object(OwnedRef::borrow(exception.get())));
    made.push_back(Error::lazy(PyExc_ValueError, "short"sv));
    made.push_back(Error::lazy(PyExc_ValueError, std::string_view(long_text)));
    made.push_back(Error::lazy(PyExc_ValueError, ""sv));
    made.push_back(Error::lazy(PyExc_TypeError, OwnedRef::borrow(message.get())));
    made.push_back(Error::fault(make_text("a fault")));
    return made;
  };
  std::vector<Error> originals = cases();
  std::vector<Error> sources = cases();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Error& original = originals[i];
    Error constructed(std::move(sources[i]));
    // Reads the moved-from error on purpose: a pointer left here would mean two owners of one
    // reference, and a second release of it.
    EXPECT_EQ(sources[i].object(), nullptr) << i;
    // The target starts with a type and a long text of its own, so the assignment must replace old
    // contents, also with a shorter, empty or absent text.
    Error assigned = Error::lazy(PyExc_ValueError, std::string_view(long_text));
    assigned = std::move(constructed);
    EXPECT_EQ(constructed.object(), nullptr) << i;
    EXPECT_EQ(assigned.kind(), original.kind()) << i;
    EXPECT_EQ(assigned.object(), original.object()) << i;
    EXPECT_EQ(assigned.text(), original.text()) << i;
    if (original.kind() == Error::Kind::kLazy) {
      EXPECT_EQ(assigned.type(), original.type()) << i;
    }
  }
}

TEST(HandOverError, FaultBecomesTheFaultExceptionWithItsText) {
  hand_over_error(Error::fault(make_text("it broke")));
  OwnedRef exception = raised();
  ASSERT_TRUE(exception);
  EXPECT_EQ(Py_TYPE(exception.get()), as_type(fault_exception_type()));
  EXPECT_EQ(only_arg(exception.get()), "it broke");
}

TEST(HandOverError, ExceptionObjectIsSetAsItIs) {
  // Made here rather than raised, so that its address is known beforehand; `keep` holds it while
  // the error takes over the first reference.
  PyObject* made = PyObject_CallOneArg(PyExc_KeyError, Py_None);
  ASSERT_NE(made, nullptr);
  OwnedRef keep = OwnedRef::borrow(made);
  hand_over_error(Error::object(OwnedRef::steal(made)));
  OwnedRef exception = raised();
  EXPECT_EQ(exception.get(), keep.get());
}

TEST(HandOverError, TypeThatIsNoExceptionClassGivesTypeError) {
  // int is a type but does not derive from BaseException, so the TypeError takes its place and the
  // text "unused" must not show up.
  hand_over_error(Error::lazy(reinterpret_cast<PyObject*>(&PyLong_Type), "unused"sv));
  OwnedRef exception = raised();
  ASSERT_TRUE(exception);
  EXPECT_EQ(Py_TYPE(exception.get()), as_type(PyExc_TypeError));
  EXPECT_EQ(only_arg(exception.get()), "exceptions must derive from BaseException");
}

TEST(FaultExceptionType, IsOneDirectSubclassOfBaseException) {
  PyObject* type = fault_exception_type();
  ASSERT_NE(type, nullptr);
  // A second call must give the same object, because other tests recognise the type by its
  // address.
  EXPECT_EQ(fault_exception_type(), type);
  EXPECT_TRUE(PyExceptionClass_Check(type));
  // With BaseException as the direct base, a Python `except Exception` does not catch a fault.
  EXPECT_EQ(as_type(type)->tp_base, as_type(PyExc_BaseException));
  OwnedRef module = OwnedRef::steal(PyObject_GetAttrString(type, "__module__"));
  ASSERT_TRUE(module);
  EXPECT_EQ(utf8(module.get()), "_velk_boundary");
  // A class made at run time has its bare name in tp_name and its module in `__module__`, hence
  // the two separate checks.
  EXPECT_STREQ(as_type(type)->tp_name, "NativeFault");
}

TEST(TakePendingError, NothingPendingIsTheSystemErrorFallback) {
  // An exception left over from earlier code would be taken in place of the fallback.
  ASSERT_FALSE(PyErr_Occurred());
  Error error = take_pending_error();
  ASSERT_EQ(error.kind(), Error::Kind::kLazy);
  EXPECT_EQ(error.type(), PyExc_SystemError);
  EXPECT_EQ(error.text(), make_text("attempted to fetch exception but none was set"));
  Error without = take_pending_error_without_resumption();
  EXPECT_EQ(without.type(), PyExc_SystemError);
  EXPECT_EQ(without.text(), error.text());

  // Comes last because it moves from `error`, whose text is compared above.
  hand_over_error(std::move(error));
  OwnedRef exception = raised();
  EXPECT_EQ(Py_TYPE(exception.get()), as_type(PyExc_SystemError));
  EXPECT_EQ(only_arg(exception.get()), "attempted to fetch exception but none was set");
}

TEST(TakePendingError, OrdinaryExceptionIsTakenAsIs) {
  PyErr_SetString(PyExc_LookupError, "missing");
  // Taking the exception out and putting it back reveals its address. Setting it again gives away
  // the reference in `pending`, so `keep` needs one of its own.
  PyObject* pending = PyErr_GetRaisedException();
  OwnedRef keep = OwnedRef::borrow(pending);
  PyErr_SetRaisedException(pending);
  Error error = take_pending_error();
  EXPECT_FALSE(PyErr_Occurred());
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(error.object(), keep.get());
}

TEST(TakePendingError, FaultExceptionIsResumedAsAFaultWithItsText) {
  PyErr_SetString(fault_exception_type(), "from python");
  // Capturing must start before the call, which prints the Python traceback before the fault
  // leaves it.
  testing::internal::CaptureStderr();
  std::string text;
  try {
    (void)take_pending_error();
  } catch (Fault& fault) {
    // Copied because the fault ends with the handler. If nothing is thrown, `text` stays empty and
    // the comparison below fails.
    text.assign(fault.text().data(), fault.text().size());
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "from python");
  EXPECT_FALSE(PyErr_Occurred());
  // Searching backwards from position 0 can match at the very start alone, so a result of 0 means
  // that the output begins with this header.
  EXPECT_EQ(printed.rfind(
                "--- velk: resuming a native fault after fetching a fault exception from Python ---\n"
                "Python stack trace below:\n",
                0),
            0u)
      << printed;
  // Searched for anywhere, since the traceback may put the module's name before the type's.
  EXPECT_NE(printed.find("NativeFault: from python"), std::string::npos) << printed;
  // The report head of a newly raised fault must be absent: resuming does not report the fault a
  // second time.
  EXPECT_EQ(printed.find("velk: fault in thread"), std::string::npos) << printed;
}

TEST(TakePendingError, WithoutResumptionTakesEvenAFaultException) {
  // The same kind of pending exception as in the test above, but here it must come back as an
  // object, with no Fault thrown.
  PyErr_SetString(fault_exception_type(), "left alone");
  Error error = take_pending_error_without_resumption();
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(Py_TYPE(error.object()), as_type(fault_exception_type()));
}

TEST(ExceptionObject, MakesTheMessageIntoAnObjectAndKeepsObjects) {
  Error made = exception_object(Error::lazy(PyExc_OverflowError, "too big"sv));
  ASSERT_TRUE(made.is_object());
  EXPECT_EQ(Py_TYPE(made.object()), as_type(PyExc_OverflowError));
  EXPECT_EQ(only_arg(made.object()), "too big");
  // Making the object must not leave it, or any other exception, set as the current one.
  EXPECT_FALSE(PyErr_Occurred());
  // A plain pointer without a reference, used just for its address: an error that already holds an
  // object must pass through with that same object.
  PyObject* object = made.object();
  Error kept = exception_object(std::move(made));
  EXPECT_EQ(kept.object(), object);
}

}  // namespace
}  // namespace velk
