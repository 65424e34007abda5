/*
 * Sends errors and warnings to Godot's log. The overloads for String turn their text into UTF-8
 * and end in the first function, which picks one of four interface calls by severity and by
 * whether there is a message. Index errors first build their description and then take the same
 * path.
 */
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/variant/string.hpp>

#include <cstdio>

namespace godot {

void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, const char *p_message, bool p_editor_notify, bool p_is_warning) {
	// Null and "" both count as no message, which lets the shorter overloads pass "".
	const bool with_message = p_message != nullptr && p_message[0] != '\0';
	if (p_is_warning) {
		if (with_message) {
			// The interface wants the description first and the place last, the reverse of this
			// function's own parameters. They are mostly plain C strings, so the compiler would
			// not notice a swap.
			internal::gdextension_interface_print_warning_with_message(p_error, p_message, p_function, p_file, p_line, p_editor_notify);
		} else {
			internal::gdextension_interface_print_warning(p_error, p_function, p_file, p_line, p_editor_notify);
		}
	} else {
		if (with_message) {
			internal::gdextension_interface_print_error_with_message(p_error, p_message, p_function, p_file, p_line, p_editor_notify);
		} else {
			internal::gdextension_interface_print_error(p_error, p_function, p_file, p_line, p_editor_notify);
		}
	}
}

void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, bool p_editor_notify, bool p_is_warning) {
	_err_print_error(p_function, p_file, p_line, p_error, "", p_editor_notify, p_is_warning);
}

void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error, bool p_editor_notify, bool p_is_warning) {
	// The UTF-8 buffer is a temporary that lives until the end of this statement. Keeping
	// get_data() in a variable for a later call would leave a dangling pointer.
	_err_print_error(p_function, p_file, p_line, p_error.utf8().get_data(), "", p_editor_notify, p_is_warning);
}

void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error, const char *p_message, bool p_editor_notify, bool p_is_warning) {
	_err_print_error(p_function, p_file, p_line, p_error.utf8().get_data(), p_message, p_editor_notify, p_is_warning);
}

void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error, const String &p_message, bool p_editor_notify, bool p_is_warning) {
	_err_print_error(p_function, p_file, p_line, p_error, p_message.utf8().get_data(), p_editor_notify, p_is_warning);
}

void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error, const String &p_message, bool p_editor_notify, bool p_is_warning) {
	// Both temporaries live until the call returns, so neither string needs a named copy.
	_err_print_error(p_function, p_file, p_line, p_error.utf8().get_data(), p_message.utf8().get_data(), p_editor_notify, p_is_warning);
}

void _err_print_index_error(const char *p_function, const char *p_file, int p_line, int64_t p_index, int64_t p_size, const char *p_index_str, const char *p_size_str, const char *p_message, bool p_editor_notify, bool p_fatal) {
	// Starts from a String so that the + operators join text and do not add to pointers. Index 5
	// with size 3 gives "Index i = 5 is out of bounds (n = 3)." when the expressions were i and n.
	// p_fatal only adds the prefix; it does not stop the program.
	String text = String(p_fatal ? "FATAL: " : "") + "Index " + p_index_str + " = " + itos(p_index) + " is out of bounds (" + p_size_str + " = " + itos(p_size) + ").";
	// The last argument is false because an index out of bounds is reported as an error, not a
	// warning.
	_err_print_error(p_function, p_file, p_line, text.utf8().get_data(), p_message, p_editor_notify, false);
}

void _err_print_index_error(const char *p_function, const char *p_file, int p_line, int64_t p_index, int64_t p_size, const char *p_index_str, const char *p_size_str, const String &p_message, bool p_editor_notify, bool p_fatal) {
	_err_print_index_error(p_function, p_file, p_line, p_index, p_size, p_index_str, p_size_str, p_message.utf8().get_data(), p_editor_notify, p_fatal);
}

void _err_flush_stdout() {
	// Output still in the buffer would be lost if the process ended abruptly, so call this before
	// such a stop.
	std::fflush(stdout);
}

} // namespace godot
