/*
 * Translates between C++ values and the untyped slots of Godot's pointer calls, in both
 * directions. PtrToArg fixes the slot layout for each type. VirtualThunk uses it when Godot calls
 * in, decoding the arguments and encoding the result, and call_method_bind uses it when calling
 * out, encoding the arguments and decoding the result. Both sides must agree on the layout, since
 * slots carry no type information.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>

#include <gdextension_interface.h>

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace godot {

// How a value sits in a pointer-call slot: bools as one byte, integers and enumerations as 64 bits,
// floats as doubles, Godot objects as their owner pointer, raw pointers as themselves, everything
// else in place.
template <typename T, typename = void>
struct PtrToArg {
	typedef T EncodeT;
	// Returns a reference into the slot itself, so it is valid only as long as the slot is.
	static const T &convert(const void *p_ptr) { return *reinterpret_cast<const T *>(p_ptr); }
	static void encode(const T &p_val, void *p_ptr) { *reinterpret_cast<T *>(p_ptr) = p_val; }
};

template <>
struct PtrToArg<bool> {
	typedef uint8_t EncodeT;
	static bool convert(const void *p_ptr) { return *reinterpret_cast<const uint8_t *>(p_ptr) != 0; }
	static void encode(bool p_val, void *p_ptr) { *reinterpret_cast<uint8_t *>(p_ptr) = p_val ? 1 : 0; }
};

template <typename T>
struct PtrToArg<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>>> {
	// An int32_t or enumeration is widened to 64 bits when written and narrowed again when read.
	typedef int64_t EncodeT;
	static T convert(const void *p_ptr) { return (T)(*reinterpret_cast<const int64_t *>(p_ptr)); }
	static void encode(T p_val, void *p_ptr) { *reinterpret_cast<int64_t *>(p_ptr) = (int64_t)p_val; }
};

template <typename T>
struct PtrToArg<T, std::enable_if_t<std::is_floating_point_v<T>>> {
	typedef double EncodeT;
	static T convert(const void *p_ptr) { return (T)(*reinterpret_cast<const double *>(p_ptr)); }
	static void encode(T p_val, void *p_ptr) { *reinterpret_cast<double *>(p_ptr) = (double)p_val; }
};

template <typename T>
struct PtrToArg<T *, std::enable_if_t<std::is_base_of_v<Wrapped, T>>> {
	typedef GodotObject *EncodeT;
	static T *convert(const void *p_ptr) {
		// The slot holds the engine's object, so the C++ wrapper has to be looked up from it.
		return internal::get_object_instance_binding<T>(*reinterpret_cast<GodotObject *const *>(p_ptr));
	}
	// A null wrapper is written as a null owner.
	static void encode(T *p_val, void *p_ptr) { *reinterpret_cast<GodotObject **>(p_ptr) = p_val ? p_val->_owner : nullptr; }
};

template <typename T>
struct PtrToArg<T *, std::enable_if_t<!std::is_base_of_v<Wrapped, T>>> {
	typedef T *EncodeT;
	static T *convert(const void *p_ptr) { return *reinterpret_cast<T *const *>(p_ptr); }
	static void encode(T *p_val, void *p_ptr) { *reinterpret_cast<T **>(p_ptr) = p_val; }
};

namespace internal {

template <typename M>
struct MemberTraits;
template <typename C, typename R, typename... A>
struct MemberTraits<R (C::*)(A...)> {
	typedef R Return;
	// Decay strips references and const, so a const String & parameter is stored as a String
	// value.
	typedef std::tuple<std::decay_t<A>...> Args;
	static constexpr size_t arg_count = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct MemberTraits<R (C::*)(A...) const> {
	typedef R Return;
	typedef std::tuple<std::decay_t<A>...> Args;
	static constexpr size_t arg_count = sizeof...(A);
};

// Godot's call into a bound virtual: decode the slots into copies, call through the instance's
// virtual table, encode the result.
template <typename T, auto M>
struct VirtualThunk {
	typedef MemberTraits<decltype(M)> Traits;
	typedef typename Traits::Return R;

	template <size_t... I>
	static void _call(T *p_self, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_ret, std::index_sequence<I...>) {
		// The copies live until the bound method has returned, so its reference parameters stay
		// valid during the call.
		typename Traits::Args args{ PtrToArg<std::tuple_element_t<I, typename Traits::Args>>::convert(p_args[I])... };
		(void)p_args;
		// A void method has nothing to encode, and r_ret is left untouched.
		if constexpr (std::is_void_v<R>) {
			(p_self->*M)(std::get<I>(args)...);
		} else {
			PtrToArg<std::decay_t<R>>::encode((p_self->*M)(std::get<I>(args)...), r_ret);
		}
		(void)r_ret;
	}
	static void call(GDExtensionClassInstancePtr p_instance, const GDExtensionConstTypePtr *p_args, GDExtensionTypePtr r_ret) {
		// The index sequence numbers the arguments: for two parameters it is 0, 1, which selects
		// p_args[0] and p_args[1].
		_call(reinterpret_cast<T *>(p_instance), p_args, r_ret, std::make_index_sequence<Traits::arg_count>());
	}
};

// A call into a Godot method bind through its pointer-call form.
template <typename R, size_t... I, typename... Args>
R _call_method_bind(GDExtensionMethodBindPtr p_method_bind, GodotObject *p_owner, std::index_sequence<I...>, const Args &...p_args) {
	// Owns the encoded values. The slots below only point into this tuple, so it must outlive the
	// call.
	std::tuple<typename PtrToArg<std::decay_t<Args>>::EncodeT...> encoded;
	(PtrToArg<std::decay_t<Args>>::encode(p_args, &std::get<I>(encoded)), ...);
	// The extra null entry keeps the array from having zero length when there are no arguments.
	GDExtensionConstTypePtr slots[sizeof...(Args) + 1] = { &std::get<I>(encoded)..., nullptr };
	if constexpr (std::is_void_v<R>) {
		gdextension_interface_object_method_bind_ptrcall(p_method_bind, p_owner, slots, nullptr);
	} else if constexpr (std::is_pointer_v<R> || std::is_arithmetic_v<R> || std::is_enum_v<R>) {
		// The return slot has the encoded width, not that of R: an int32_t result needs 8 bytes
		// for Godot to write into, and is narrowed afterwards.
		typename PtrToArg<R>::EncodeT ret{};
		gdextension_interface_object_method_bind_ptrcall(p_method_bind, p_owner, slots, &ret);
		return PtrToArg<R>::convert(&ret);
	} else {
		// Other types are filled in place, so R must be default constructible and already hold a
		// valid value before the call.
		R ret;
		gdextension_interface_object_method_bind_ptrcall(p_method_bind, p_owner, slots, &ret);
		return ret;
	}
}

template <typename R, typename... Args>
R call_method_bind(GDExtensionMethodBindPtr p_method_bind, GodotObject *p_owner, const Args &...p_args) {
	// R must be named by the caller, while the argument types are deduced and decide the encoding.
	return _call_method_bind<R>(p_method_bind, p_owner, std::index_sequence_for<Args...>(), p_args...);
}

} // namespace internal

} // namespace godot
