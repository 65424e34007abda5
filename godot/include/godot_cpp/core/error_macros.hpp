/*
 * Guard macros test for a bad state, report it through the _err_print functions with the caller's
 * function, file and line, then leave the enclosing function, move on in the enclosing loop, or
 * stop the process. They must be macros because the return, continue or break has to act in the
 * caller's own code. Each guard ends in an else with an empty expression, which takes the caller's
 * semicolon and keeps the macro's if from capturing an else that follows. The PRINT macros only
 * report, and execution carries on after them.
 */
#pragma once

#include <godot_cpp/core/defs.hpp>

#include <cstdint>

namespace godot {

// A forward declaration is enough here, because the functions below take String only by reference.
class String;

// The single-text form. The macros fill in the first three arguments at the place of use and leave
// both flags false unless they are an _ED or WARN variant.
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error, bool p_editor_notify = false, bool p_is_warning = false);
// The two-text form used by the _MSG macros: p_error carries the generated description and
// p_message the caller's own explanation. A text as fifth argument selects this group, while a
// literal true there is meant for p_editor_notify in the single-text form.
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, const char *p_message, bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error, const char *p_message, bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, const String &p_message, bool p_editor_notify = false, bool p_is_warning = false);
// With all four pairings of const char * and String declared, a macro can pass its generated
// literal next to either kind of message without converting it first.
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error, const String &p_message, bool p_editor_notify = false, bool p_is_warning = false);
// Takes the values and their source text, so a report can show both. ERR_FAIL_INDEX(i, count) with
// i = 5 and count = 3 passes 5, 3, "i" and "count". Both values are converted to int64_t.
void _err_print_index_error(const char *p_function, const char *p_file, int p_line, int64_t p_index, int64_t p_size, const char *p_index_str, const char *p_size_str, const char *p_message = "", bool p_editor_notify = false, bool p_fatal = false);
// p_message has no default here, so a call without a message can only resolve to the const char *
// overload above.
void _err_print_index_error(const char *p_function, const char *p_file, int p_line, int64_t p_index, int64_t p_size, const char *p_index_str, const char *p_size_str, const String &p_message, bool p_editor_notify = false, bool p_fatal = false);
// The crash macros call this between printing and trapping, because a trap skips the normal
// process exit that would write out buffered output.
void _err_flush_stdout();

} // namespace godot

// A macro, so that __FUNCTION__ is resolved where a check is used and names the function holding
// that check.
#define FUNCTION_STR __FUNCTION__

// Ends the process abnormally at this point. No stack unwinding takes place and no destructors
// run, so anything that must be written out has to be written before it.
#define GENERATE_TRAP() __builtin_trap()

// Index checks.
#define ERR_FAIL_INDEX(m_index, m_size)                                                                   \
	if (unlikely((m_index) < 0 || (m_index) >= (m_size))) {                                               \
		::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size)); \
		return;                                                                                           \
	} else                                                                                                \
		((void)0)
// Valid indices run from 0 to m_size - 1: with a size of 3, index 2 passes while 3 and -1 fail,
// and a size of 0 rejects every index. m_index is evaluated twice on the passing path and again
// for the report, so pass an expression without side effects. m_msg is evaluated only on failure,
// so a costly message adds nothing to the normal path.
#define ERR_FAIL_INDEX_MSG(m_index, m_size, m_msg)                                                        \
	if (unlikely((m_index) < 0 || (m_index) >= (m_size))) {                                               \
		::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size), m_msg); \
		return;                                                                                           \
	} else                                                                                                \
		((void)0)
// For functions that return a value. m_retval is evaluated only when the check fails, and must
// convert to the return type of the enclosing function.
#define ERR_FAIL_INDEX_V(m_index, m_size, m_retval)                                                       \
	if (unlikely((m_index) < 0 || (m_index) >= (m_size))) {                                               \
		::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size)); \
		return m_retval;                                                                                  \
	} else                                                                                                \
		((void)0)
// Combines the fallback return value with a caller's message. The report is made before m_retval
// is evaluated.
#define ERR_FAIL_INDEX_V_MSG(m_index, m_size, m_retval, m_msg)                                            \
	if (unlikely((m_index) < 0 || (m_index) >= (m_size))) {                                               \
		::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size), m_msg); \
		return m_retval;                                                                                  \
	} else                                                                                                \
		((void)0)
// Omits the test against 0, which can never be true for an unsigned type. A subtraction that
// wrapped around is still caught by the upper bound: as a uint32_t, 0 - 1 is 4294967295, which is
// not below any realistic size.
#define ERR_FAIL_UNSIGNED_INDEX(m_index, m_size)                                                          \
	if (unlikely((m_index) >= (m_size))) {                                                                \
		::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size)); \
		return;                                                                                           \
	} else                                                                                                \
		((void)0)
// The same single upper-bound test for functions that return a value. Use it with unsigned
// operands only, since a negative signed index would pass when compared with a signed size.
#define ERR_FAIL_UNSIGNED_INDEX_V(m_index, m_size, m_retval)                                              \
	if (unlikely((m_index) >= (m_size))) {                                                                \
		::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size)); \
		return m_retval;                                                                                  \
	} else                                                                                                \
		((void)0)
// For indices where going on is not acceptable. The empty message and the false are there only to
// reach p_fatal, the last positional parameter. The order print, flush, trap matters, since
// nothing after the trap runs. No value is returned, so this form fits functions of any return
// type.
#define CRASH_BAD_INDEX(m_index, m_size)                                                                  \
	if (unlikely((m_index) < 0 || (m_index) >= (m_size))) {                                               \
		::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size), "", false, true); \
		::godot::_err_flush_stdout();                                                                     \
		GENERATE_TRAP();                                                                                  \
	} else                                                                                                \
		((void)0)

// Null checks.
#define ERR_FAIL_NULL(m_param)                                                                             \
	if (unlikely(m_param == nullptr)) {                                                                    \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null."); \
		return;                                                                                            \
	} else                                                                                                 \
		((void)0)
// The description is joined from adjacent literals at compile time: for an argument p_node it
// reads Parameter "p_node" is null. The caller's text goes along separately as p_message.
#define ERR_FAIL_NULL_MSG(m_param, m_msg)                                                                  \
	if (unlikely(m_param == nullptr)) {                                                                    \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null.", m_msg); \
		return;                                                                                            \
	} else                                                                                                 \
		((void)0)
// After this line the pointer can be used without a further null test, because the failing path
// has already returned m_retval.
#define ERR_FAIL_NULL_V(m_param, m_retval)                                                                 \
	if (unlikely(m_param == nullptr)) {                                                                    \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null."); \
		return m_retval;                                                                                   \
	} else                                                                                                 \
		((void)0)
// m_param is evaluated once for the test, and the report uses only its source text. m_msg and
// m_retval are evaluated only when the pointer is null.
#define ERR_FAIL_NULL_V_MSG(m_param, m_retval, m_msg)                                                      \
	if (unlikely(m_param == nullptr)) {                                                                    \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null.", m_msg); \
		return m_retval;                                                                                   \
	} else                                                                                                 \
		((void)0)

// Condition checks.
#define ERR_FAIL_COND(m_cond)                                                                              \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true."); \
		return;                                                                                            \
	} else                                                                                                 \
		((void)0)
// The condition describes the bad case, the reverse of an assert: ERR_FAIL_COND_MSG(p_size < 0,
// ...) returns when p_size is negative. It is evaluated exactly once.
#define ERR_FAIL_COND_MSG(m_cond, m_msg)                                                                   \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true.", m_msg); \
		return;                                                                                            \
	} else                                                                                                 \
		((void)0)
// The source text of m_retval becomes part of the report. ERR_FAIL_COND_V(p_size < 0, false)
// prints Condition "p_size < 0" is true. Returning: false. What appears is the expression as text,
// not its computed value.
#define ERR_FAIL_COND_V(m_cond, m_retval)                                                                  \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true. Returning: " _STR(m_retval)); \
		return m_retval;                                                                                   \
	} else                                                                                                 \
		((void)0)
// The generated text with condition and return expression goes in p_error, and m_msg follows as
// p_message.
#define ERR_FAIL_COND_V_MSG(m_cond, m_retval, m_msg)                                                       \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true. Returning: " _STR(m_retval), m_msg); \
		return m_retval;                                                                                   \
	} else                                                                                                 \
		((void)0)
// Skips the rest of the current iteration; in a for loop the increment still runs. The bare if and
// else matter here: inside a do-while(0) wrapper, continue would act on the wrapper and the
// caller's loop body would carry on with the bad item.
#define ERR_CONTINUE(m_cond)                                                                               \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true. Continuing."); \
		continue;                                                                                          \
	} else                                                                                                 \
		((void)0)
// As with the other message forms, m_msg is built only for an iteration that is being skipped.
#define ERR_CONTINUE_MSG(m_cond, m_msg)                                                                    \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true. Continuing.", m_msg); \
		continue;                                                                                          \
	} else                                                                                                 \
		((void)0)
// Leaves the innermost enclosing loop or switch. Used inside a switch within a loop, it ends only
// the switch and the loop goes on.
#define ERR_BREAK(m_cond)                                                                                  \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true. Breaking."); \
		break;                                                                                             \
	} else                                                                                                 \
		((void)0)
// Stays active in every build, unlike DEV_ASSERT. The flush has to come before the trap, or the
// report could be lost in a buffer.
#define CRASH_COND(m_cond)                                                                                 \
	if (unlikely(m_cond)) {                                                                                \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "FATAL: Condition \"" _STR(m_cond) "\" is true."); \
		::godot::_err_flush_stdout();                                                                      \
		GENERATE_TRAP();                                                                                   \
	} else                                                                                                 \
		((void)0)

// Unconditional failures.
#define ERR_FAIL()                                                                     \
	if (true) {                                                                        \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed."); \
		return;                                                                        \
	} else                                                                             \
		((void)0)
// For branches that are wrong merely by being reached. The constant if keeps the same shape as the
// conditional guards, so the macro can also stand as the body of an if without braces.
#define ERR_FAIL_MSG(m_msg)                                                            \
	if (true) {                                                                        \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed.", m_msg); \
		return;                                                                        \
	} else                                                                             \
		((void)0)
// Reports the source text of the return expression, then returns its value: ERR_FAIL_V(-1) prints
// Returning: -1 at the end of the description.
#define ERR_FAIL_V(m_retval)                                                           \
	if (true) {                                                                        \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed. Returning: " _STR(m_retval)); \
		return m_retval;                                                               \
	} else                                                                             \
		((void)0)
// The message and return value are both evaluated on every execution, since there is no condition
// to skip them.
#define ERR_FAIL_V_MSG(m_retval, m_msg)                                                \
	if (true) {                                                                        \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed. Returning: " _STR(m_retval), m_msg); \
		return m_retval;                                                               \
	} else                                                                             \
		((void)0)
// Reports, flushes and traps without a test. As with the other crash forms, control does not come
// back to the caller.
#define CRASH_NOW_MSG(m_msg)                                                           \
	if (true) {                                                                        \
		::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "FATAL: Method/function failed.", m_msg); \
		::godot::_err_flush_stdout();                                                  \
		GENERATE_TRAP();                                                               \
	} else                                                                             \
		((void)0)

// Prints without returning.
#define ERR_PRINT(m_msg) ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg)
// The trailing true sets p_editor_notify and leaves p_is_warning false, so this is still reported
// as an error.
#define ERR_PRINT_ED(m_msg) ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg, true)
// The flag is a static local to this expansion, so each place of use reports once per process, not
// once per message text. The braces give it a scope of its own, which lets one function use the
// macro several times. m_msg is evaluated only while the flag is still true.
#define ERR_PRINT_ONCE(m_msg)                                          \
	if (true) {                                                        \
		static bool first_print = true;                                \
		if (first_print) {                                             \
			::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg); \
			first_print = false;                                       \
		}                                                              \
	} else                                                             \
		((void)0)
// The false is needed to get past p_editor_notify to p_is_warning. Execution goes on afterwards.
#define WARN_PRINT(m_msg) ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg, false, true)
// Sets both flags: the editor is to be notified, and the report counts as a warning.
#define WARN_PRINT_ED(m_msg) ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg, true, true)
// Keeps its own flag per place of use, like ERR_PRINT_ONCE, but reports as a warning.
#define WARN_PRINT_ONCE(m_msg)                                         \
	if (true) {                                                        \
		static bool first_print = true;                                \
		if (first_print) {                                             \
			::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg, false, true); \
			first_print = false;                                       \
		}                                                              \
	} else                                                             \
		((void)0)

#ifdef DEV_ENABLED
// Inverts the sense: DEV_ASSERT takes what must hold, CRASH_COND what must not. DEV_ASSERT(a == b)
// therefore fails with Condition "!(a == b)" is true.
#define DEV_ASSERT(m_cond) CRASH_COND(!(m_cond))
#else
// Expands to nothing, so the condition is not even evaluated. Work that the program depends on
// must not be placed inside the argument.
#define DEV_ASSERT(m_cond)
#endif
