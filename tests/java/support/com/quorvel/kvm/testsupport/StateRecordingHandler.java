package com.quorvel.kvm.testsupport;

import com.quorvel.kvm.nativekeyboard.CaptureStateHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;

/** A {@link BlockingHandler} that also records every capture state it is told. */
public class StateRecordingHandler extends BlockingHandler implements CaptureStateHandler {
    private final List<Integer> states = new ArrayList<>();

    @Override
    public synchronized void captureStateChanged(int state) {
        states.add(state);
    }

    /** The states told so far, as "1, 3". */
    public synchronized String states() {
        return states.stream().map(String::valueOf).collect(Collectors.joining(", "));
    }
}
