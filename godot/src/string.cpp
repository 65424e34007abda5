/*
 * Implements a string type that stores UTF-8 bytes, together with number formatting and parsing,
 * printf-style formatting and the text form of the geometry types. Length and indexing decode the
 * bytes into code points on each call, while replacing, trimming, hashing and case changes work on
 * the bytes directly. Formatting goes from the % operator into vformat_impl, which takes its
 * arguments as an array of pointers and asks each for an integer, float or text value.
 */
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace godot {

namespace {

// The lead byte tells how many bytes follow, and each of those adds six bits: C3 A9 gives (0x03 <<
// 6) | 0x29, which is 0xE9. A sequence cut off by the end of the text yields the bits read so far.
std::u32string decode_utf8(const std::string &p_text) {
	std::u32string out;
	for (size_t i = 0; i < p_text.size();) {
		unsigned char c = (unsigned char)p_text[i];
		char32_t cp = c;
		size_t extra = 0;
		if (c >= 0xF0) {
			cp = c & 0x07;
			extra = 3;
		} else if (c >= 0xE0) {
			cp = c & 0x0F;
			extra = 2;
		} else if (c >= 0xC0) {
			cp = c & 0x1F;
			extra = 1;
		}
		i++;
		for (size_t k = 0; k < extra && i < p_text.size(); k++, i++) {
			cp = (cp << 6) | ((unsigned char)p_text[i] & 0x3F);
		}
		out.push_back(cp);
	}
	return out;
}

// The reverse of decode_utf8. For example, 0x20AC takes the three-byte branch and becomes E2 82
// AC.
void append_utf8(std::string &r_text, char32_t p_cp) {
	if (p_cp < 0x80) {
		r_text.push_back((char)p_cp);
	} else if (p_cp < 0x800) {
		r_text.push_back((char)(0xC0 | (p_cp >> 6)));
		r_text.push_back((char)(0x80 | (p_cp & 0x3F)));
	} else if (p_cp < 0x10000) {
		r_text.push_back((char)(0xE0 | (p_cp >> 12)));
		r_text.push_back((char)(0x80 | ((p_cp >> 6) & 0x3F)));
		r_text.push_back((char)(0x80 | (p_cp & 0x3F)));
	} else {
		r_text.push_back((char)(0xF0 | (p_cp >> 18)));
		r_text.push_back((char)(0x80 | ((p_cp >> 12) & 0x3F)));
		r_text.push_back((char)(0x80 | ((p_cp >> 6) & 0x3F)));
		r_text.push_back((char)(0x80 | (p_cp & 0x3F)));
	}
}

} // namespace

// Reads up to the terminating zero; a null pointer gives an empty string.
String::String(const char32_t *p_from) {
	if (p_from) {
		for (const char32_t *c = p_from; *c; c++) {
			append_utf8(text, *c);
		}
	}
}

// A negative p_decimals asks for up to 14 significant digits, otherwise the number of decimals is
// an upper limit: 2.5 with three decimals is printed as 2.500 and cut to 2.5, and 3.0 with two
// decimals ends as 3.
String String::num(double p_num, int p_decimals) {
	if (std::isnan(p_num)) {
		return "nan";
	}
	if (std::isinf(p_num)) {
		return p_num > 0 ? "inf" : "-inf";
	}
	char buf[64];
	if (p_decimals < 0) {
		std::snprintf(buf, sizeof(buf), "%.14g", p_num);
	} else {
		std::snprintf(buf, sizeof(buf), "%.*f", p_decimals, p_num);
		// Godot drops trailing zeros of the fraction.
		std::string s(buf);
		// Without this test a whole number printed with zero decimals would lose digits, turning
		// 100 into 1.
		if (s.find('.') != std::string::npos) {
			while (!s.empty() && s.back() == '0') {
				s.pop_back();
			}
			if (!s.empty() && s.back() == '.') {
				s.pop_back();
			}
		}
		return String(s);
	}
	return String(buf);
}

String String::num_real(double p_num, bool p_trailing) {
	String s = num(p_num);
	// Marks a whole number as a float, so 2 becomes 2.0. An "e" means the text is already in
	// exponent form, and the "n" catches nan, inf and -inf.
	if (p_trailing && !s.contains(".") && !s.contains("e") && !s.contains("n")) {
		s += ".0";
	}
	return s;
}

String String::num_int64(int64_t p_num, int p_base, bool p_capitalize_hex) {
	if (p_base == 10) {
		char buf[32];
		std::snprintf(buf, sizeof(buf), "%lld", (long long)p_num);
		return String(buf);
	}
	bool negative = p_num < 0;
	// Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is given back in
	// unsigned arithmetic. For -5 this is 4 + 1 = 5.
	uint64_t n = negative ? (uint64_t)(-(p_num + 1)) + 1 : (uint64_t)p_num;
	String s = num_uint64(n, p_base, p_capitalize_hex);
	return negative ? "-" + s : s;
}

// Takes digits from the low end and puts each in front of the last, so 255 in base 16 yields 15
// and 15, written ff. A base outside 2 to 36 is treated as 10.
String String::num_uint64(uint64_t p_num, int p_base, bool p_capitalize_hex) {
	if (p_base < 2 || p_base > 36) {
		p_base = 10;
	}
	std::string digits;
	// The body runs before the test so that zero still produces one digit.
	do {
		int d = (int)(p_num % (uint64_t)p_base);
		digits.insert(digits.begin(), (char)(d < 10 ? '0' + d : (p_capitalize_hex ? 'A' : 'a') + d - 10));
		p_num /= (uint64_t)p_base;
	} while (p_num);
	return String(digits);
}

String String::chr(char32_t p_char) {
	String s;
	append_utf8(s.text, p_char);
	return s;
}

int64_t String::length() const { return (int64_t)decode_utf8(text).size(); }

// The index counts code points, not bytes, and an index out of range gives 0.
char32_t String::operator[](int64_t p_index) const {
	std::u32string u = decode_utf8(text);
	return (p_index >= 0 && (size_t)p_index < u.size()) ? u[(size_t)p_index] : 0;
}

String &String::operator+=(char32_t p_char) {
	append_utf8(text, p_char);
	return *this;
}

String String::operator+(char32_t p_char) const {
	String s = *this;
	s += p_char;
	return s;
}

String String::replace(const String &p_key, const String &p_with) const {
	// An empty key would match at the same place again and again without moving forward.
	if (p_key.text.empty()) {
		return *this;
	}
	std::string out;
	size_t at = 0;
	while (true) {
		size_t found = text.find(p_key.text, at);
		if (found == std::string::npos) {
			out += text.substr(at);
			break;
		}
		out += text.substr(at, found - at);
		out += p_with.text;
		// The search goes on behind the match in the source text, so inserted text is not searched
		// again and replacing a with aa ends normally.
		at = found + p_key.text.size();
	}
	return String(out);
}

// Goes byte by byte through the C library; in the default C locale only A to Z change, and the
// bytes of longer characters pass through.
String String::to_lower() const {
	std::string s = text;
	for (char &c : s) {
		c = (char)std::tolower((unsigned char)c);
	}
	return String(s);
}

String String::to_upper() const {
	std::string s = text;
	for (char &c : s) {
		c = (char)std::toupper((unsigned char)c);
	}
	return String(s);
}

// The unsigned cast keeps UTF-8 bytes above 127 from looking negative and being trimmed. The
// right-hand scan stops at b, so blank text gives an empty string.
String String::strip_edges(bool p_left, bool p_right) const {
	size_t b = 0, e = text.size();
	if (p_left) {
		while (b < e && (unsigned char)text[b] <= 32) {
			b++;
		}
	}
	if (p_right) {
		while (e > b && (unsigned char)text[e - 1] <= 32) {
			e--;
		}
	}
	return String(text.substr(b, e - b));
}

// A minus sign counts only before the first digit, and a point ends the reading, so a-12b3.9 gives
// -123.
int64_t String::to_int() const {
	// Godot reads the digits it finds and ignores everything else; a leading '-' makes it negative.
	int64_t value = 0;
	bool negative = false;
	bool any = false;
	for (char c : text) {
		if (c == '-' && !any) {
			negative = true;
		} else if (c >= '0' && c <= '9') {
			any = true;
			value = value * 10 + (c - '0');
		} else if (c == '.') {
			break;
		}
	}
	return negative ? -value : value;
}

double String::to_float() const { return std::strtod(text.c_str(), nullptr); }

// Stricter than to_int: one optional sign and then nothing but digits, with at least one digit.
bool String::is_valid_int() const {
	if (text.empty()) {
		return false;
	}
	size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
	if (i == text.size()) {
		return false;
	}
	for (; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return false;
		}
	}
	return true;
}

bool String::is_valid_float() const {
	if (text.empty()) {
		return false;
	}
	char *end = nullptr;
	std::strtod(text.c_str(), &end);
	// The whole text must have been consumed. If strtod converts nothing, end stays at the first
	// character and the test fails.
	return end && *end == '\0';
}

uint32_t String::hash() const {
	uint32_t hashv = 5381;
	for (unsigned char c : text) {
		// Multiplies by 33 and adds the byte, wrapping at 32 bits: a single "a" gives 5381 * 33 +
		// 97 = 177670.
		hashv = ((hashv << 5) + hashv) + c;
	}
	return hashv;
}

// An array supplies one argument per element, for at most the first 64; any other value is the
// single argument.
String String::operator%(const Variant &p_values) const {
	if (p_values.get_type() == Variant::ARRAY) {
		Array a = p_values;
		const Variant *ptrs[64];
		int n = (int)(a.size() < 64 ? a.size() : 64);
		for (int i = 0; i < n; i++) {
			ptrs[i] = &a[i];
		}
		return vformat_impl(*this, ptrs, n);
	}
	const Variant *ptr = &p_values;
	return vformat_impl(*this, &ptr, 1);
}

String itos(int64_t p_val) { return String::num_int64(p_val); }
String uitos(uint64_t p_val) { return String::num_uint64(p_val); }
String rtos(double p_val) { return String::num(p_val); }

// Uses up the arguments in order. Too few of them replace the whole result with the error text,
// while surplus ones are ignored.
String vformat_impl(const String &p_text, const Variant *const *p_args, int p_count) {
	const std::string &f = p_text.std_str();
	std::string out;
	int next = 0;
	for (size_t i = 0; i < f.size(); i++) {
		if (f[i] != '%' || i + 1 >= f.size()) {
			out.push_back(f[i]);
			continue;
		}
		// Flags, width and precision are read and applied through printf.
		size_t j = i + 1;
		std::string directive = "%";
		while (j < f.size() && std::string("-+ 0#.123456789").find(f[j]) != std::string::npos) {
			directive.push_back(f[j]);
			j++;
		}
		// The text ended before a conversion letter, so the unfinished directive is copied as it
		// stands.
		if (j >= f.size()) {
			out += f.substr(i);
			break;
		}
		char conv = f[j];
		// Handled before the argument check because a doubled percent sign uses up no argument.
		if (conv == '%') {
			out.push_back('%');
			i = j;
			continue;
		}
		if (next >= p_count) {
			return String("not enough arguments for format string");
		}
		const Variant &arg = *p_args[next++];
		char buf[128];
		switch (conv) {
			case 'd':
			case 'i':
				// The length modifier matches the widened argument: %05d with 42 is run as %05lld
				// and prints 00042.
				std::snprintf(buf, sizeof(buf), (directive + "lld").c_str(), (long long)(int64_t)arg);
				out += buf;
				break;
			case 'x':
			case 'X':
				std::snprintf(buf, sizeof(buf), (directive + "ll" + conv).c_str(), (unsigned long long)(int64_t)arg);
				out += buf;
				break;
			case 'f':
				std::snprintf(buf, sizeof(buf), (directive + "f").c_str(), (double)arg);
				out += buf;
				break;
			case 'c':
				out += String::chr((char32_t)(int64_t)arg).std_str();
				break;
			case 's':
			default:
				out += arg.stringify().std_str();
				break;
		}
		// Stops on the conversion letter; the loop's own increment steps past it.
		i = j;
	}
	return String(out);
}

Vector3::operator String() const {
	return "(" + String::num_real(x) + ", " + String::num_real(y) + ", " + String::num_real(z) + ")";
}

Quaternion::operator String() const {
	return "(" + String::num_real(x) + ", " + String::num_real(y) + ", " + String::num_real(z) + ", " + String::num_real(w) + ")";
}

// Prints the columns of the matrix, one per axis, using the Vector3 conversion for each.
Basis::operator String() const {
	return "[X: " + String(get_column(0)) + ", Y: " + String(get_column(1)) + ", Z: " + String(get_column(2)) + "]";
}

Transform3D::operator String() const {
	return "[X: " + String(basis.get_column(0)) + ", Y: " + String(basis.get_column(1)) + ", Z: " + String(basis.get_column(2)) + ", O: " + String(origin) + "]";
}

AABB::operator String() const {
	return "[P: " + String(position) + ", S: " + String(size) + "]";
}

Plane::operator String() const {
	return "[N: " + String(normal) + ", D: " + String::num_real(d) + "]";
}

} // namespace godot
