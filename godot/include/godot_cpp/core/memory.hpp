#pragma once

#include <godot_cpp/core/defs.hpp>

#include <new>
#include <type_traits>

// Allocations through Godot's allocator; memnew(T(args)) constructs in place.
void *operator new(size_t p_size, const char *p_description);
void operator delete(void *p_mem, const char *p_description);

namespace godot {

class Wrapped;

class Memory {
public:
	static void *alloc_static(size_t p_bytes);
	static void *realloc_static(void *p_memory, size_t p_bytes);
	static void free_static(void *p_ptr);
};

// Extension classes learn their own class name and binding callbacks before their constructor runs.
template <typename T>
inline void _pre_initialize() {
	if constexpr (std::is_base_of_v<Wrapped, T>) {
		T::_set_constructing_class();
	}
}

template <typename T>
inline T *_post_initialize(T *p_obj) {
	if constexpr (std::is_base_of_v<Wrapped, T>) {
		p_obj->_postinitialize();
	}
	return p_obj;
}

void _destroy_wrapped(Wrapped *p_object);

template <typename T>
void memdelete(T *p_class) {
	if (p_class == nullptr) {
		return;
	}
	if constexpr (std::is_base_of_v<Wrapped, T>) {
		// Godot destroys the object and calls the class's free callback, which runs the destructor.
		_destroy_wrapped(p_class);
	} else {
		if constexpr (!std::is_trivially_destructible_v<T>) {
			p_class->~T();
		}
		Memory::free_static(p_class);
	}
}

#define memalloc(m_size) ::godot::Memory::alloc_static(m_size)
#define memrealloc(m_mem, m_size) ::godot::Memory::realloc_static(m_mem, m_size)
#define memfree(m_mem) ::godot::Memory::free_static(m_mem)

#define memnew(m_class) \
	::godot::_post_initialize((::godot::_pre_initialize<std::remove_pointer_t<decltype(new ("") m_class)>>(), new ("") m_class))

} // namespace godot
