/*
 * Offers Godot's global functions as static methods. The printing calls turn their arguments into
 * Variants in _vararg, which hands pointers to them, with the function's name, to _print. The RID
 * and instance calls have fixed signatures and bypass that path.
 */
#pragma once

#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cstdint>

namespace godot {

class Object;

// Godot's global functions, reached through variant_get_ptr_utility_function.
class UtilityFunctions {
	static void _print(const char *p_function, const Variant **p_args, int p_count);

	template <typename... Args>
	static void _vararg(const char *p_function, const Variant &p_arg1, const Args &...p_args) {
		// p_arg1 stands apart from the pack so that a call has at least one value. args owns the
		// converted Variants and must outlive _print, which gets pointers into it: print("hp", 5)
		// makes two Variants, two pointers and a count of 2.
		const Variant args[] = { p_arg1, Variant(p_args)... };
		const Variant *argptrs[sizeof...(p_args) + 1];
		for (size_t i = 0; i < sizeof...(p_args) + 1; i++) {
			argptrs[i] = &args[i];
		}
		_print(p_function, argptrs, (int)sizeof...(p_args) + 1);
	}

public:
	static int64_t rid_allocate_id();
	static RID rid_from_int64(int64_t p_base);
	static bool is_instance_id_valid(int64_t p_id);
	static Object *instance_from_id(int64_t p_instance_id);

	template <typename... Args>
	static void print(const Variant &p_arg1, const Args &...p_args) { _vararg("print", p_arg1, p_args...); }
	template <typename... Args>
	static void print_verbose(const Variant &p_arg1, const Args &...p_args) { _vararg("print_verbose", p_arg1, p_args...); }
	template <typename... Args>
	static void printerr(const Variant &p_arg1, const Args &...p_args) { _vararg("printerr", p_arg1, p_args...); }
	template <typename... Args>
	static void push_error(const Variant &p_arg1, const Args &...p_args) { _vararg("push_error", p_arg1, p_args...); }
	template <typename... Args>
	static void push_warning(const Variant &p_arg1, const Args &...p_args) { _vararg("push_warning", p_arg1, p_args...); }
};

} // namespace godot
