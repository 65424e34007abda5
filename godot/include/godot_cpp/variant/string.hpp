/*
 * Implements Godot's String over a std::string. Searching, slicing and comparing pass straight to
 * the std::string and so work on bytes, not characters. Out-of-range requests in substr() give an
 * empty string instead of the exception std::string would throw.
 */
#pragma once

#include <godot_cpp/variant/char_string.hpp>

#include <cstdint>
#include <string>

namespace godot {

// A declaration is enough here. string_name.hpp includes this header, so the String(const
// StringName &) constructor gets its body there, once StringName is complete.
class StringName;
class Variant;

// Text, kept as UTF-8.
class String {
	std::string text;

public:
	String() {}
	String(const char *p_from) : text(p_from ? p_from : "") {}
	String(const std::string &p_from) : text(p_from) {}
	String(const char32_t *p_from);
	String(const StringName &p_name);

	static String utf8(const char *p_from, int64_t p_len = -1) {
		String s;
		if (p_from) {
			// A negative length reads up to the NUL. Otherwise exactly p_len bytes are taken,
			// embedded NULs included, so p_from must have that many.
			s.text = p_len < 0 ? std::string(p_from) : std::string(p_from, (size_t)p_len);
		}
		return s;
	}
	static String num(double p_num, int p_decimals = -1);
	static String num_int64(int64_t p_num, int p_base = 10, bool p_capitalize_hex = false);
	static String num_uint64(uint64_t p_num, int p_base = 10, bool p_capitalize_hex = false);
	static String num_real(double p_num, bool p_trailing = true);
	static String chr(char32_t p_char);

	CharString utf8() const { return CharString(text); }
	CharString ascii() const { return CharString(text); }
	const std::string &std_str() const { return text; }

	int64_t length() const;
	bool is_empty() const { return text.empty(); }
	char32_t operator[](int64_t p_index) const;

	bool begins_with(const String &p_string) const { return text.compare(0, p_string.text.size(), p_string.text) == 0; }
	bool ends_with(const String &p_string) const {
		// The size test comes first because the unsigned subtraction would wrap for a longer
		// p_string, and compare() would then throw.
		return text.size() >= p_string.text.size() && text.compare(text.size() - p_string.text.size(), p_string.text.size(), p_string.text) == 0;
	}
	bool contains(const String &p_what) const { return text.find(p_what.text) != std::string::npos; }
	int64_t find(const String &p_what, int64_t p_from = 0) const {
		// The result is a byte offset: in "éb" the "b" is found at 2, as "é" takes two bytes. A
		// negative p_from becomes a huge size_t, so the result is -1.
		size_t at = text.find(p_what.text, (size_t)p_from);
		return at == std::string::npos ? -1 : (int64_t)at;
	}
	String substr(int64_t p_from, int64_t p_len = -1) const {
		// An offset equal to the size is allowed and gives an empty string. Offsets and lengths
		// should fall on character boundaries, or a multi-byte character is cut apart. A p_len
		// past the end is shortened to what remains.
		if (p_from < 0 || (size_t)p_from > text.size()) {
			return String();
		}
		return String(text.substr((size_t)p_from, p_len < 0 ? std::string::npos : (size_t)p_len));
	}
	String replace(const String &p_key, const String &p_with) const;
	String to_lower() const;
	String to_upper() const;
	String strip_edges(bool p_left = true, bool p_right = true) const;
	int64_t to_int() const;
	double to_float() const;
	bool is_valid_int() const;
	bool is_valid_float() const;
	uint32_t hash() const;

	String &operator+=(const String &p_str) {
		text += p_str.text;
		return *this;
	}
	String &operator+=(const char *p_str) {
		// Precondition: p_str is not null. Only the constructor and utf8() turn null into an empty
		// string.
		text += p_str;
		return *this;
	}
	String &operator+=(char32_t p_char);
	String operator+(const String &p_str) const { return String(text + p_str.text); }
	String operator+(const char *p_str) const { return String(text + p_str); }
	String operator+(char32_t p_char) const;
	friend String operator+(const char *p_chr, const String &p_str) { return String(std::string(p_chr) + p_str.text); }

	String operator%(const Variant &p_values) const;

	bool operator==(const String &p_str) const { return text == p_str.text; }
	bool operator!=(const String &p_str) const { return text != p_str.text; }
	bool operator==(const char *p_str) const { return text == p_str; }
	bool operator!=(const char *p_str) const { return text != p_str; }
	// std::string compares bytes as unsigned, which for valid UTF-8 is the order of the code
	// points.
	bool operator<(const String &p_str) const { return text < p_str.text; }
	bool operator<=(const String &p_str) const { return text <= p_str.text; }
	bool operator>(const String &p_str) const { return text > p_str.text; }
	bool operator>=(const String &p_str) const { return text >= p_str.text; }
};

inline bool operator==(const char *p_chr, const String &p_str) { return p_str == p_chr; }
inline bool operator!=(const char *p_chr, const String &p_str) { return p_str != p_chr; }

String itos(int64_t p_val);
String uitos(uint64_t p_val);
String rtos(double p_val);

// Godot's printf-style formatting: %s, %d, %f, %x, %c, %%, with Variant arguments.
String vformat_impl(const String &p_text, const Variant *const *p_args, int p_count);

template <typename... VarArgs>
String vformat(const String &p_text, const VarArgs... p_args);

} // namespace godot
