/*
 * Registers this extension's classes with Godot and answers its requests for their virtual
 * methods. _add_class records a class under its name with its parent and level,
 * bind_virtual_method then fills its table, and get_virtual_func searches that table and those of
 * its registered parents. deinitialize undoes the registrations of one level. The map and the
 * order list are shared state and have to be kept in step. The remaining callbacks give Godot
 * neutral answers.
 */
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/interface.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace godot {

GDExtensionInitializationLevel ClassDB::current_level = GDEXTENSION_INITIALIZATION_CORE;

namespace {

struct ClassInfo {
	StringName name;
	StringName parent_name;
	GDExtensionInitializationLevel level = GDEXTENSION_INITIALIZATION_CORE;
	std::unordered_map<std::string, GDExtensionClassCallVirtual> virtual_methods;
};

// Created on first use, so registration does not depend on the order in which static objects are
// initialized.
std::unordered_map<std::string, ClassInfo> &classes() {
	static std::unordered_map<std::string, ClassInfo> map;
	return map;
}

// The map has no order of its own, so this list remembers it for deinitialize.
std::vector<StringName> &class_register_order() {
	static std::vector<StringName> order;
	return order;
}

} // namespace

void ClassDB::_add_class(const StringName &p_name, const StringName &p_parent, const GDExtensionClassCreationInfo3 &p_info) {
	ClassInfo &info = classes()[p_name.str().std_str()];
	info.name = p_name;
	info.parent_name = p_parent;
	// current_level must already be the level being initialized, because deinitialize picks
	// classes by this value.
	info.level = current_level;
	// Clears bindings left under the same name, so virtual methods must be bound after this call.
	info.virtual_methods.clear();
	class_register_order().push_back(p_name);
	internal::gdextension_interface_classdb_register_extension_class3(internal::library, &p_name, &p_parent, &p_info);
}

void ClassDB::bind_virtual_method(const StringName &p_class, const StringName &p_method, GDExtensionClassCallVirtual p_call) {
	// A class that was not added first is skipped without a message. Binding the same method again
	// replaces the earlier function.
	auto it = classes().find(p_class.str().std_str());
	if (it == classes().end()) {
		return;
	}
	it->second.virtual_methods[p_method.str().std_str()] = p_call;
}

GDExtensionClassCallVirtual ClassDB::get_virtual_func(void *p_userdata, GDExtensionConstStringNamePtr p_name) {
	// The userdata must point to the class's StringName and stay alive for as long as Godot may
	// ask.
	const StringName *class_name = static_cast<const StringName *>(p_userdata);
	const StringName *name = static_cast<const StringName *>(p_name);
	// The class's own table, then those of parents this extension registered.
	auto it = classes().find(class_name->str().std_str());
	while (it != classes().end()) {
		auto found = it->second.virtual_methods.find(name->str().std_str());
		if (found != it->second.virtual_methods.end()) {
			return found->second;
		}
		// Goes one step up the parent chain. If a class lacks the method and its registered parent
		// has it, the second pass returns the parent's; a parent that is not in the map, such as a
		// Godot class, ends the loop with null.
		it = classes().find(it->second.parent_name.str().std_str());
	}
	return nullptr;
}

// Nothing is left to do here, since _add_class registers each class with Godot at once.
void ClassDB::initialize(GDExtensionInitializationLevel p_level) { (void)p_level; }

void ClassDB::deinitialize(GDExtensionInitializationLevel p_level) {
	std::vector<StringName> &order = class_register_order();
	// Walks backwards so that a class registered after its parent goes before it. With three
	// entries i takes 2, 1 and 0, and erasing entry i moves only entries already visited.
	for (size_t i = order.size(); i-- > 0;) {
		auto it = classes().find(order[i].str().std_str());
		if (it == classes().end() || it->second.level != p_level) {
			continue;
		}
		// Needs the name in order[i], so the list entry is erased last.
		internal::gdextension_interface_classdb_unregister_extension_class(internal::library, &order[i]);
		classes().erase(it);
		order.erase(order.begin() + (long)i);
	}
}

GDExtensionClassInstancePtr ClassDB::_recreate_instance_func(void *p_class_userdata, GDExtensionObjectPtr p_object) {
	(void)p_class_userdata;
	(void)p_object;
	return nullptr;
}

void ClassDB::_notification_bind(GDExtensionClassInstancePtr p_instance, int32_t p_what, GDExtensionBool p_reversed) {
	(void)p_instance;
	(void)p_what;
	(void)p_reversed;
}

GDExtensionBool ClassDB::_set_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name, GDExtensionConstVariantPtr p_value) {
	(void)p_instance;
	(void)p_name;
	(void)p_value;
	// False tells Godot that the property was not handled here.
	return false;
}

GDExtensionBool ClassDB::_get_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name, GDExtensionVariantPtr r_ret) {
	(void)p_instance;
	(void)p_name;
	(void)r_ret;
	return false;
}

const GDExtensionPropertyInfo *ClassDB::_get_property_list_bind(GDExtensionClassInstancePtr p_instance, uint32_t *r_count) {
	(void)p_instance;
	// The count must be set to zero along with the null list, or the caller could walk entries
	// that do not exist.
	if (r_count) {
		*r_count = 0;
	}
	return nullptr;
}

void ClassDB::_free_property_list_bind(GDExtensionClassInstancePtr p_instance, const GDExtensionPropertyInfo *p_list, uint32_t p_count) {
	(void)p_instance;
	(void)p_list;
	(void)p_count;
}

GDExtensionBool ClassDB::_property_can_revert_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name) {
	(void)p_instance;
	(void)p_name;
	return false;
}

GDExtensionBool ClassDB::_property_get_revert_bind(GDExtensionClassInstancePtr p_instance, GDExtensionConstStringNamePtr p_name, GDExtensionVariantPtr r_ret) {
	(void)p_instance;
	(void)p_name;
	(void)r_ret;
	return false;
}

GDExtensionBool ClassDB::_validate_property_bind(GDExtensionClassInstancePtr p_instance, GDExtensionPropertyInfo *p_property) {
	(void)p_instance;
	(void)p_property;
	return false;
}

void ClassDB::_to_string_bind(GDExtensionClassInstancePtr p_instance, GDExtensionBool *r_is_valid, GDExtensionStringPtr r_out) {
	(void)p_instance;
	(void)r_out;
	// Reports that there is no text, which leaves r_out unwritten.
	if (r_is_valid) {
		*r_is_valid = false;
	}
}

} // namespace godot
