/*
 * Implements Callable as a counted pointer to a record of C function pointers and userdata, and
 * wraps C++ function pointers in that form. Copies share the record, and the last one to go calls
 * free_func and deletes it. Queries and calls on a Callable go through the record's functions,
 * with a fallback where one is absent. For wrapped function pointers those are the ccmp_
 * functions, which cast the userdata back to CallableCustomMethodPointerBase.
 */
#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/interface.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <atomic>
#include <cstring>

namespace godot {

// The count starts at 1 for the Callable that creates the record, so _from_custom does not add to
// it.
struct Callable::Data {
	std::atomic<int> refcount{ 1 };
	GDExtensionCallableCustomInfo2 info;
};

Callable::Callable(const Callable &p_from) : data(p_from.data) {
	if (data) {
		data->refcount.fetch_add(1);
	}
}

Callable &Callable::operator=(const Callable &p_from) {
	if (data != p_from.data) {
		// old takes over the previous reference and drops it at the end of this block. By then
		// data already points to the new record, so code run by free_func does not meet a
		// half-changed Callable.
		Callable old;
		old.data = data;
		data = p_from.data;
		if (data) {
			data->refcount.fetch_add(1);
		}
	}
	return *this;
}

Callable::~Callable() {
	// fetch_sub returns the count before the subtraction, so 1 means this was the last owner.
	// free_func must run before the delete because it is read from the record.
	if (data && data->refcount.fetch_sub(1) == 1) {
		if (data->info.free_func) {
			data->info.free_func(data->info.callable_userdata);
		}
		delete data;
	}
	data = nullptr;
}

Callable Callable::_from_custom(const GDExtensionCallableCustomInfo2 &p_info) {
	Callable c;
	c.data = new Data;
	c.data->info = p_info;
	return c;
}

// The token tells who made the record. A caller gets the userdata back only if its own token
// matches, and may then cast it to its own type.
void *Callable::_custom_userdata(void *p_token) const {
	return (data && data->info.token == p_token) ? data->info.callable_userdata : nullptr;
}

bool Callable::is_valid() const {
	if (data == nullptr) {
		return false;
	}
	if (data->info.is_valid_func) {
		return data->info.is_valid_func(data->info.callable_userdata);
	}
	return true;
}

Object *Callable::get_object() const {
	uint64_t id = get_object_id();
	return id ? ObjectDB::get_instance(id) : nullptr;
}

uint64_t Callable::get_object_id() const { return data ? data->info.object_id : 0; }

// Returns 0 for an empty Callable, a missing function or a count reported as not valid, so 0 does
// not prove that the target takes no arguments.
int64_t Callable::get_argument_count() const {
	if (data == nullptr || data->info.get_argument_count_func == nullptr) {
		return 0;
	}
	GDExtensionBool valid = false;
	int64_t count = data->info.get_argument_count_func(data->info.callable_userdata, &valid);
	return valid ? count : 0;
}

uint32_t Callable::hash() const {
	if (data == nullptr) {
		return 0;
	}
	// Without a hash function the record's address serves, so copies that share a record hash
	// alike.
	return data->info.hash_func ? data->info.hash_func(data->info.callable_userdata) : (uint32_t)(uintptr_t)data;
}

Variant Callable::_call(const Variant **p_args, int p_count, GDExtensionCallError &r_error) const {
	Variant ret;
	r_error.error = GDEXTENSION_CALL_OK;
	r_error.argument = 0;
	r_error.expected = 0;
	if (data == nullptr || data->info.call_func == nullptr) {
		r_error.error = GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL;
		return ret;
	}
	// Hold the record: the call may drop the last other reference to it.
	Callable keep = *this;
	// Reads through keep and not this, as the call may destroy the very Callable it was made on.
	keep.data->info.call_func(keep.data->info.callable_userdata, reinterpret_cast<const GDExtensionConstVariantPtr *>(p_args), p_count, &ret, &r_error);
	return ret;
}

Variant Callable::callv(const Array &p_arguments) const {
	const int64_t count = p_arguments.size();
	// The pointers lead into p_arguments and are not copies, so only the pointer array is freed
	// afterwards. An empty array passes null with a count of 0.
	const Variant **argptrs = count ? new const Variant *[(size_t)count] : nullptr;
	for (int64_t i = 0; i < count; i++) {
		argptrs[i] = &p_arguments[i];
	}
	GDExtensionCallError error;
	Variant ret = _call(argptrs, (int)count, error);
	delete[] argptrs;
	return ret;
}

bool Callable::operator==(const Callable &p_other) const {
	if (data == p_other.data) {
		return true;
	}
	if (data == nullptr || p_other.data == nullptr) {
		return false;
	}
	// Equal call functions mean that both userdata are of the kind equal_func expects, so this
	// test must come before that call.
	if (data->info.call_func != p_other.data->info.call_func || data->info.equal_func == nullptr) {
		return false;
	}
	return data->info.equal_func(data->info.callable_userdata, p_other.data->info.callable_userdata);
}

// ---- callables over function pointers ----

void CallableCustomMethodPointerBase::_setup(uint32_t *p_base_ptr, uint32_t p_ptr_size) {
	comp_ptr = p_base_ptr;
	comp_size = p_ptr_size / 4;
	uint32_t hashv = 5381;
	for (uint32_t i = 0; i < comp_size; i++) {
		hashv = ((hashv << 5) + hashv) ^ comp_ptr[i];
	}
	h = hashv;
}

namespace {

void ccmp_call(void *p_userdata, const GDExtensionConstVariantPtr *p_args, GDExtensionInt p_count, GDExtensionVariantPtr r_return, GDExtensionCallError *r_error) {
	const CallableCustomMethodPointerBase *ccmp = static_cast<const CallableCustomMethodPointerBase *>(p_userdata);
	// The result is assigned into r_return at the end, so that slot must already hold a
	// constructed Variant, as ret in Callable::_call does.
	Variant ret;
	ccmp->call(reinterpret_cast<const Variant **>(const_cast<GDExtensionConstVariantPtr *>(p_args)), (int)p_count, ret, *r_error);
	*reinterpret_cast<Variant *>(r_return) = ret;
}

GDExtensionBool ccmp_is_valid(void *p_userdata) {
	const CallableCustomMethodPointerBase *ccmp = static_cast<const CallableCustomMethodPointerBase *>(p_userdata);
	ObjectID id = ccmp->get_object();
	// A null id means the callable is bound to no object and cannot lose its target; otherwise the
	// object must still be found by its id.
	return id.is_null() || internal::gdextension_interface_object_get_instance_from_id((uint64_t)id) != nullptr;
}

void ccmp_free(void *p_userdata) { memdelete(static_cast<CallableCustomMethodPointerBase *>(p_userdata)); }

uint32_t ccmp_hash(void *p_userdata) { return static_cast<const CallableCustomMethodPointerBase *>(p_userdata)->get_hash(); }

GDExtensionBool ccmp_equal(void *p_a, void *p_b) {
	const CallableCustomMethodPointerBase *a = static_cast<const CallableCustomMethodPointerBase *>(p_a);
	const CallableCustomMethodPointerBase *b = static_cast<const CallableCustomMethodPointerBase *>(p_b);
	// Comparing sizes first keeps memcmp from reading past the shorter record.
	if (a->get_comp_size() != b->get_comp_size()) {
		return false;
	}
	return std::memcmp(a->get_comp_ptr(), b->get_comp_ptr(), a->get_comp_size() * 4) == 0;
}

GDExtensionBool ccmp_less_than(void *p_a, void *p_b) {
	const CallableCustomMethodPointerBase *a = static_cast<const CallableCustomMethodPointerBase *>(p_a);
	const CallableCustomMethodPointerBase *b = static_cast<const CallableCustomMethodPointerBase *>(p_b);
	// Size decides first and bytes only on a tie, so 4 words sort before 6 whatever they contain.
	// The byte order is consistent but has no numeric meaning.
	if (a->get_comp_size() != b->get_comp_size()) {
		return a->get_comp_size() < b->get_comp_size();
	}
	return std::memcmp(a->get_comp_ptr(), b->get_comp_ptr(), a->get_comp_size() * 4) < 0;
}

GDExtensionInt ccmp_get_argument_count(void *p_userdata, GDExtensionBool *r_is_valid) {
	bool valid = false;
	int count = static_cast<const CallableCustomMethodPointerBase *>(p_userdata)->get_argument_count(valid);
	*r_is_valid = valid;
	return count;
}

} // namespace

Callable create_callable_from_ccmp(CallableCustomMethodPointerBase *p_callable_method_pointer) {
	GDExtensionCallableCustomInfo2 info = {};
	// The callable owns the pointer from here on and deletes it through ccmp_free, so the caller
	// must not.
	info.callable_userdata = p_callable_method_pointer;
	info.token = internal::token;
	info.object_id = (uint64_t)p_callable_method_pointer->get_object();
	info.call_func = &ccmp_call;
	info.is_valid_func = &ccmp_is_valid;
	info.free_func = &ccmp_free;
	info.hash_func = &ccmp_hash;
	info.equal_func = &ccmp_equal;
	info.less_than_func = &ccmp_less_than;
	info.get_argument_count_func = &ccmp_get_argument_count;

	// Godot builds the callable into uninitialized storage.
	alignas(Callable) unsigned char storage[sizeof(Callable)];
	internal::gdextension_interface_callable_custom_create2(storage, &info);
	Callable *made = reinterpret_cast<Callable *>(storage);
	// The copy takes its reference before the storage gives up its own, so the count does not
	// touch zero in between. Raw storage has no automatic destructor, hence the explicit call.
	Callable result = *made;
	made->~Callable();
	return result;
}

} // namespace godot
