/*
 * Turns a free or static function into a Godot Callable. The callable_mp_static macro deduces the
 * signature, picks the void or the value-returning wrapper class and hands a new wrapper to
 * create_callable_from_ccmp. A wrapper's call() resets the error, checks the argument count,
 * converts the Variants to the parameter types and invokes the stored pointer.
 */
#pragma once

#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <gdextension_interface.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace godot {

// A callable over a function pointer, compared and hashed by the words of its data.
class CallableCustomMethodPointerBase {
	uint32_t *comp_ptr = nullptr;
	uint32_t comp_size = 0;
	uint32_t h = 0;

protected:
	// The derived constructors pass the address and byte size of their own data member, so a
	// wrapper must stay where it was built: a plain copy would still refer to the source's data.
	void _setup(uint32_t *p_base_ptr, uint32_t p_ptr_size);

public:
	virtual ObjectID get_object() const = 0;
	virtual void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const = 0;
	virtual int get_argument_count(bool &r_is_valid) const {
		r_is_valid = false;
		return 0;
	}
	virtual ~CallableCustomMethodPointerBase() {}

	const uint32_t *get_comp_ptr() const { return comp_ptr; }
	uint32_t get_comp_size() const { return comp_size; }
	uint32_t get_hash() const { return h; }
};

Callable create_callable_from_ccmp(CallableCustomMethodPointerBase *p_callable_method_pointer);

namespace internal {
template <typename R, typename... P, size_t... I>
R _call_static_with_variants(R (*p_method)(P...), const Variant **p_args, std::index_sequence<I...>) {
	(void)p_args;
	// decay_t drops const and references, so a const String & parameter binds to a temporary
	// String that lives until the call returns. A parameter of type String & would not compile.
	return p_method(static_cast<std::decay_t<P>>(*p_args[I])...);
}
template <typename... P>
bool _check_arg_count(int p_argcount, GDExtensionCallError &r_call_error) {
	// With two parameters and one argument, expected becomes 2 and the function is not called. The
	// cast keeps the comparison signed.
	if (p_argcount < (int)sizeof...(P)) {
		r_call_error.error = GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS;
		r_call_error.expected = (int32_t)sizeof...(P);
		return false;
	}
	return true;
}
} // namespace internal

template <typename R, typename... P>
class CallableCustomStaticMethodPointerRet : public CallableCustomMethodPointerBase {
	struct Data {
		R (*method)(P...);
	} data;

public:
	ObjectID get_object() const override { return ObjectID(); }
	int get_argument_count(bool &r_is_valid) const override {
		r_is_valid = true;
		return (int)sizeof...(P);
	}
	void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override {
		// Reset first, so that a value left from an earlier call can't pass for a failure. On too
		// few arguments r_return_value stays as the caller left it.
		r_call_error.error = GDEXTENSION_CALL_OK;
		r_call_error.argument = 0;
		r_call_error.expected = 0;
		// Extra arguments are ignored; missing ones are an error.
		if (!internal::_check_arg_count<P...>(p_argcount, r_call_error)) {
			return;
		}
		r_return_value = internal::_call_static_with_variants(data.method, p_arguments, std::index_sequence_for<P...>());
	}

	CallableCustomStaticMethodPointerRet(R (*p_method)(P...)) {
		// Must come before _setup, which may read the words of data.
		data.method = p_method;
		_setup((uint32_t *)&data, sizeof(Data));
	}
};

template <typename... P>
class CallableCustomStaticMethodPointer : public CallableCustomMethodPointerBase {
	struct Data {
		void (*method)(P...);
	} data;

public:
	ObjectID get_object() const override { return ObjectID(); }
	int get_argument_count(bool &r_is_valid) const override {
		r_is_valid = true;
		return (int)sizeof...(P);
	}
	void call(const Variant **p_arguments, int p_argcount, Variant &r_return_value, GDExtensionCallError &r_call_error) const override {
		r_call_error.error = GDEXTENSION_CALL_OK;
		r_call_error.argument = 0;
		r_call_error.expected = 0;
		if (!internal::_check_arg_count<P...>(p_argcount, r_call_error)) {
			return;
		}
		internal::_call_static_with_variants(data.method, p_arguments, std::index_sequence_for<P...>());
		r_return_value = Variant();
	}

	CallableCustomStaticMethodPointer(void (*p_method)(P...)) {
		data.method = p_method;
		_setup((uint32_t *)&data, sizeof(Data));
	}
};

template <typename R, typename... P>
Callable create_custom_callable_static_function_pointer(R (*p_method)(P...)) {
	// A void result can't be assigned to a Variant, hence two classes. The typedefs also keep the
	// comma of the template arguments out of the memnew macro, which would split on it.
	if constexpr (std::is_void_v<R>) {
		typedef CallableCustomStaticMethodPointer<P...> CCMP;
		return create_callable_from_ccmp(memnew(CCMP(p_method)));
	} else {
		typedef CallableCustomStaticMethodPointerRet<R, P...> CCMP;
		return create_callable_from_ccmp(memnew(CCMP(p_method)));
	}
}

#define callable_mp_static(M) ::godot::create_custom_callable_static_function_pointer(M)

} // namespace godot
