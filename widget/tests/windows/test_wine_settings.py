"""Settings in the registry and the start at logon value under the Run key, under Wine."""
import os
import uuid
import unittest

from wine_desktop import (PROGRAM_DIR, RUN_KEY, SETTINGS_KEY, SIBLING_KEY, WineTestCase,
                          wait_for, windows_path)

SIBLING_UUID = "{11111111-2222-4333-8444-555555555555}"


def uuid_of_registry_variant(hex_data):
    """The UUID that Qt's settings stored as an @Variant in a REG_BINARY value: UTF-16
    text whose last 16 characters before ')' are the UUID's bytes."""
    text = bytes.fromhex(hex_data).decode("utf-16-le")
    if not text.startswith("@Variant(") or "QUuid" not in text:
        raise ValueError(f"not a UUID variant: {text!r}")
    return uuid.UUID(bytes=bytes(ord(c) for c in text[-17:-1]))


class SettingsTest(WineTestCase):

    def run_value(self):
        return self.prefix.reg_query(RUN_KEY, "VormelPerlane")

    def test_first_start_takes_the_sibling_uuid_and_registers_the_program(self):
        self.prefix.reg_add(SIBLING_KEY, "Uuid", "REG_SZ", SIBLING_UUID)
        widget = self.start()
        wait_for(lambda: self.counter("ShowMainViewCounter") == 1, message="show not counted")
        self.assertEqual(self.setting("Uuid"), ("REG_SZ", SIBLING_UUID))
        self.assertEqual(self.counter("LaunchCounter"), 1)
        self.assertEqual(self.setting("OSType"), ("REG_SZ", "windows"))
        self.assertEqual(self.prefix.reg_query(SIBLING_KEY, "Uuid"), ("REG_SZ", SIBLING_UUID))
        program = windows_path(os.path.join(PROGRAM_DIR, "VormelPerlane.exe"))
        self.assertEqual(self.run_value(), ("REG_SZ", f'"{program}" startup'))

        # The menu's check mark removes the value and writes it back.
        self.click_menu_item(widget, self.open_scene_menu(widget), 0)
        wait_for(lambda: self.run_value() is None, message="Run value not removed")
        self.click_menu_item(widget, self.open_scene_menu(widget), 0)
        wait_for(lambda: self.run_value() == ("REG_SZ", f'"{program}" startup'),
                 message="Run value not written back")

    def test_first_start_without_sibling_stores_a_new_uuid_value(self):
        self.start()
        wait_for(lambda: self.setting("Uuid"), message="no Uuid")
        kind, data = self.setting("Uuid")
        self.assertEqual(kind, "REG_BINARY")
        self.assertEqual(uuid_of_registry_variant(data).version, 4)
        self.assertFalse(self.prefix.reg_key_exists(SIBLING_KEY))

    def test_foreign_run_value_counts_as_on_and_later_start_keeps_the_choice(self):
        self.prefix.reg_add(SETTINGS_KEY, "Uuid", "REG_SZ", SIBLING_UUID)  # not a first start
        self.prefix.reg_add(RUN_KEY, "VormelPerlane", "REG_SZ", "")
        widget = self.start()
        # Shown as on: the check mark's click switches it off.
        self.click_menu_item(widget, self.open_scene_menu(widget), 0)
        wait_for(lambda: self.run_value() is None, message="foreign value not removed")
        widget.stop()
        self.prefix.stop()
        self.start()
        wait_for(lambda: self.counter("LaunchCounter") == 2, message="second launch not counted")
        self.assertIsNone(self.run_value(), "a later start switched autorun on again")

    def test_start_menu_reference_is_the_autorun_target(self):
        folder = os.path.join(self.prefix.start_menu_programs(), "Quorvex SAS")
        os.makedirs(folder)
        open(os.path.join(folder, "Vormel Perlane.appref-ms"), "wb").close()
        self.start()
        wait_for(self.run_value, message="no Run value")
        self.assertEqual(self.run_value(), (
            "REG_SZ", r'"C:\users\pharmacien\AppData\Roaming\Microsoft\Windows\Start Menu'
                      r'\Programs\Quorvex SAS\Vormel Perlane.appref-ms" startup'))


if __name__ == "__main__":
    unittest.main()
