package com.quorvel.kvm.nativekeyboard;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.quorvel.kvm.vsession.VirtualSession;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The main window's number and the accessibility answer, as the platform gives them. */
class PlatformFactsTest {
    @AfterEach
    void restoreDefaults() {
        VirtualSession.setMainWindowNumber(0);
        VirtualSession.setAccessibility(true, true);
        VirtualSession.setAppKitVersion(2487.0);
    }

    @Test
    void mainWindowNumberIsZeroWithoutAMainWindow() {
        VirtualSession.setMainWindowNumber(0);
        assertEquals(0, NativeKVM.getWindowId(12345));
        VirtualSession.setMainWindowNumber(0x1_0000_0007L);
        assertEquals(0x1_0000_0007L, NativeKVM.getWindowId(0));
    }

    // Both paths end in the trust answer when the answers hold still; on the path above 1299 it
    // is asked directly, so an untrusted process is told no before it registers.
    @ParameterizedTest(name = "AppKit {0}, trusted {1}, API enabled {2}")
    @CsvSource({
        "1299.0, true, true, true",
        "1299.0, true, false, true",
        "1299.0, false, true, false",
        "1299.0, false, false, false",
        "1299.5, true, true, true",
        "1299.5, false, false, false",
        "1300.0, true, false, true",
        "1300.0, false, true, false",
        "2487.0, true, true, true",
        "2487.0, false, true, false",
    })
    void
    keyboardAccessibleFollowsTheTrustAnswer(double appKit, boolean trusted, boolean apiEnabled,
                                            boolean expected) {
        VirtualSession.setAppKitVersion(appKit);
        VirtualSession.setAccessibility(trusted, apiEnabled);
        assertEquals(expected, NativeKVM.isKeyboardAccessible());
    }
}
