// What the extension tells Godot when it loads: its classes, its physics server and its setting,
// all at the servers level and nowhere else.

#include <kelvo_host/host.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const char* const kSetting = "physics/kelvo/worker_count";

kelvo_host::Options ExtensionOptions()
{
	kelvo_host::Options options;
	options.library_path = KELVO_EXTENSION_PATH;
	return options;
}

std::vector<std::string> ClassNames(const kelvo_host::Host& host)
{
	std::vector<std::string> names;
	for (const kelvo_host::ClassRecord& record : host.classes())
	{
		names.push_back(record.name);
	}
	return names;
}

} // namespace

TEST(ServerRegistration, OnlyTheServersLevelRegistersAnything)
{
	kelvo_host::Host host(ExtensionOptions());
	ASSERT_TRUE(host.load()) << host.load_error();
	EXPECT_EQ(host.minimum_initialization_level(), 1);
	for (int level : { 0, 2, 3 })
	{
		host.initialize_level(level);
		EXPECT_TRUE(host.classes().empty()) << "level " << level;
		EXPECT_TRUE(host.server_names().empty()) << "level " << level;
		EXPECT_FALSE(host.has_setting(kSetting)) << "level " << level;
	}

	host.initialize_level(1);
	const std::vector<std::string> classes = { "KelvoPhysicsDirectBodyState3D", "KelvoPhysicsDirectSpaceState3D",
		"KelvoPhysicsServer3D" };
	EXPECT_EQ(ClassNames(host), classes);
	EXPECT_EQ(host.server_names(), std::vector<std::string>{ "Kelvo Physics" });

	for (int level : { 3, 2, 0 })
	{
		host.deinitialize_level(level);
		EXPECT_EQ(ClassNames(host), classes) << "level " << level;
	}
	host.deinitialize_level(1);
	EXPECT_TRUE(host.messages().empty());
}

TEST(ServerRegistration, WorkerCountSettingIsDeclaredForTheEditor)
{
	struct Case
	{
		const char* name;
		bool stored;
		int64_t value;
	};
	const Case cases[] = {
		{ "project without the setting", false, 0 },
		{ "project that stores 8", true, 8 },
	};
	for (const Case& c : cases)
	{
		kelvo_host::Host host(ExtensionOptions());
		if (c.stored)
		{
			host.set_setting(kSetting, c.value);
		}
		ASSERT_TRUE(host.start()) << host.load_error();
		ASSERT_TRUE(host.has_setting(kSetting)) << c.name;
		EXPECT_EQ((int64_t)host.get_setting(kSetting), c.value) << c.name;
		EXPECT_EQ((int64_t)host.setting_initial_value(kSetting), 0) << c.name;
		EXPECT_TRUE(host.setting_restart_if_changed(kSetting)) << c.name;

		const godot::Dictionary info = host.setting_property_info(kSetting);
		EXPECT_EQ(info.size(), 4) << c.name;
		EXPECT_EQ((godot::String)info["name"], godot::String(kSetting)) << c.name;
		EXPECT_EQ((int64_t)info["type"], (int64_t)godot::Variant::INT) << c.name;
		EXPECT_EQ((int64_t)info["hint"], 1) << c.name << ": a range";
		EXPECT_EQ((godot::String)info["hint_string"], godot::String("0,32,1")) << c.name;
		host.shutdown();
	}
}

TEST(ServerRegistration, EachFactoryCallMakesANewServer)
{
	kelvo_host::Host host(ExtensionOptions());
	ASSERT_TRUE(host.start()) << host.load_error();
	const godot::Callable factory = host.server_factory("Kelvo Physics");
	ASSERT_TRUE(factory.is_valid());
	EXPECT_EQ(factory.get_argument_count(), 0);
	const godot::Variant first = factory.call();
	const godot::Variant second = factory.call(1, 2);
	ASSERT_NE(host.instance_of<void>(first), nullptr);
	ASSERT_NE(host.instance_of<void>(second), nullptr);
	EXPECT_NE(host.instance_of<void>(first), host.instance_of<void>(second));
	EXPECT_EQ(host.class_of(first._get_object_owner()), "KelvoPhysicsServer3D");
	host.destroy_object(second._get_object_owner());
	host.destroy_object(first._get_object_owner());
	host.shutdown();
	EXPECT_TRUE(host.messages().empty());
}
