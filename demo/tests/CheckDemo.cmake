cmake_minimum_required(VERSION 3.20)
# Runs the demo's launcher as a user would and checks what it prints.
#   cmake -DLAUNCHER=... -DWORK=<build folder> -DSCENARIOS=<demo/scenarios>
#         [-DSCRIPT=<scripts/demo.sh> -DBUILD=<build folder>] -DCASE=scenarios|bad|script -P CheckDemo.cmake
# Every run's output is echoed, so that the test's FAIL_REGULAR_EXPRESSION sees any JNI complaint.

set(_failures 0)

# run(<folder> <result prefix> [args...]): runs the launcher (or RUNNER, when set) with that working
# directory under -Xcheck:jni; sets <prefix>_OUT, <prefix>_ERR and <prefix>_RC.
function(run folder prefix)
  if(NOT RUNNER)
    set(RUNNER ${LAUNCHER})
  endif()
  execute_process(COMMAND /usr/bin/env JDK_JAVA_OPTIONS=-Xcheck:jni ${RUNNER} ${ARGN}
                  WORKING_DIRECTORY ${folder}
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 100)
  message("---- ${RUNNER} ${ARGN} (in ${folder}): exit ${_rc}\n${_out}---- standard error:\n${_err}----")
  set(${prefix}_OUT "${_out}" PARENT_SCOPE)
  set(${prefix}_ERR "${_err}" PARENT_SCOPE)
  set(${prefix}_RC "${_rc}" PARENT_SCOPE)
endfunction()

# Functions, not macros: a macro would expand the regex's backslashes a second time.
function(expect text regex what)
  if(NOT text MATCHES "${regex}")
    message("MISSING: ${what}\n  (no match for: ${regex})")
    math(EXPR _n "${_failures} + 1")
    set(_failures ${_n} PARENT_SCOPE)
  endif()
endfunction()

function(expect_not text regex what)
  if(text MATCHES "${regex}")
    message("UNEXPECTED: ${what}\n  (matched: ${regex})")
    math(EXPR _n "${_failures} + 1")
    set(_failures ${_n} PARENT_SCOPE)
  endif()
endfunction()

# A fresh folder per run: the library reads ./qveldebug.cfg at load.
function(fresh_folder name)
  file(REMOVE_RECURSE ${WORK}/${name})
  file(MAKE_DIRECTORY ${WORK}/${name})
endfunction()

if(CASE STREQUAL "scenarios")
  fresh_folder(plain)
  run(${WORK}/plain tour)
  expect("${tour_RC}" "^0$" "exit status 0")
  expect("${tour_OUT}" "library version +5\\.05\\.00 \\(Build 417\\)\n +library id +3\n +keyboard accessible +true\n"
         "version, library id and accessibility")
  # The first run: the permission missing, the dialog asked for once, the message, the grant while
  # the viewer waits, and capture with the status line.
  expect("${tour_OUT}" "\nFirst run: the viewer's application has no Accessibility permission yet\n  \\[viewer\\] KeyCapture\\.start throws KeyboardAccessException; the viewer goes on\n  \\[Mac\\] the system's Accessibility dialog opens \\(1 asked for\\)"
         "a first start without the permission asks for the dialog once and goes on")
  expect("${tour_OUT}" "status line: Keyboard: not captured: the Accessibility permission is missing\n"
         "the status line says the permission is missing")
  expect("${tour_OUT}" "System Settings > Privacy & Security > Accessibility \\(the system's dialog has a\n +button that opens it\\)[^\n]*\n[^\n]*\n[^\n]*remove the entry with the minus button and add the application again\\.\n"
         "the message says where to grant it and what to do with a stale entry")
  expect("${tour_OUT}" "\\[user\\] switches the application on in System Settings > Privacy & Security > Accessibility\n  \\[viewer\\] the permission is there \\(true\\); 0 more dialogs asked for"
         "the grant seen while waiting, with no second dialog")
  expect("${tour_OUT}" "gains focus; status line: Keyboard: captured\n  window 4711 +captured on thread"
         "capture once the window has focus")
  # Shift, then a letter typed with it: both reported, neither seen by the Mac. The remote computer's
  # column names the PC key of each scan code, the typed column the Mac key.
  expect("${tour_OUT}" "\n  down Shift +0x20102 +press +0x2A Left Shift +lock 1 +no\n  down H +0x20102 +press +0x23 H +lock 1 +no\n"
         "Shift and H with the flags of a held Shift")
  # Caps Lock on: a press and a release with the new lock state; every key then carries 0x10000.
  expect("${tour_OUT}" "\n  down CapsLock +0x10100 +press +0x3A Caps Lock +lock 3 +no\n +release +0x3A Caps Lock +lock 3\n  down A +0x10100 +press +0x1E A +lock 3 +no\n"
         "Caps Lock on, then A with lock state 3")
  expect("${tour_OUT}" "\n  down CapsLock +0x100 +press +0x3A Caps Lock +lock 1 +no\n +release +0x3A Caps Lock +lock 1\n"
         "Caps Lock off")
  expect("${tour_OUT}" "\n  down RightShift +0x20104 +press +0x36 Right Shift +lock 1 +no\n" "the right Shift key")
  # The right Option and Control keys give the left keys' scan codes: the remote computer reads those.
  expect("${tour_OUT}" "\n  down RightOption +0x80140 +press +0x38 Left Alt +lock 1 +no\n" "the right Option key as Left Alt")
  expect("${tour_OUT}" "\n  down RightControl +0x42100 +press +0x1D Left Ctrl +lock 1 +no\n" "the right Control key as Left Ctrl")
  # Cmd-Tab with pass-through off goes to the Mac, with pass-through on to the remote computer.
  expect("${tour_OUT}" "\n  down Command +0x100108 +nothing +yes\n  down Tab +0x100108 +nothing +yes\n  up Tab +0x100108 +nothing +yes\n  up Command +0x100 +nothing +yes\n"
         "Cmd-Tab to the Mac")
  expect("${tour_OUT}" "setPassthroughEnabled\\(4711, true\\)\n  down Command +0x100108 +press +0x6B Left Windows +lock 1 +no\n  down Tab +0x100108 +press +0x0F Tab +lock 1 +no\n  up Tab +0x100108 +release +0x0F Tab +lock 1 +no\n  up Command +0x100 +release +0x6B Left Windows +lock 1 +no\n  down RightCommand +0x100110 +press +0x6C Right Windows +lock 1 +no\n"
         "Cmd-Tab to the remote computer, then the right Command key")
  expect("${tour_OUT}" "\n  down key 130 +0x100 +press +0x00 \\(no scan code\\) +lock 1 +no\n" "key code 130 with pass-through on")
  expect("${tour_OUT}" "\n  down Function +0x800100 +nothing +yes\n" "the Function key")
  expect("${tour_OUT}" "setProcessMacMessages\\(4711, false\\)\n  down A +0x100 +nothing +yes\n" "a key without focus")
  expect("${tour_OUT}" "\nremote computer holds: nothing\nMac holds: nothing\n\nwindow 4711 closed: its event loop ended\n$"
         "nothing held at the end, and the window closed with its loop ended")
  expect_not("${tour_OUT}" "\\(qvelKVMIO\\) TID" "trace lines without a trace configuration")

  # A scenario file, named relative to a working directory that holds a trace configuration.
  fresh_folder(traced)
  file(COPY ${SCENARIOS}/modifiers.txt DESTINATION ${WORK}/traced)
  file(WRITE ${WORK}/traced/qveldebug.cfg "qvelKVMIO=4\n")
  run(${WORK}/traced file modifiers.txt)
  expect("${file_RC}" "^0$" "exit status 0 for the scenario file")
  expect("${file_OUT}" "\n  down ForwardDelete +0xC0121 +press +0x63 Delete +lock 1 +no\n"
         "Ctrl-Alt-Delete from the file")
  expect("${file_OUT}" "\\(qvelKVMIO\\) TID\\[[0-9]+\\]:: cgEventCallback: Type: key down\n"
         "the library's trace alongside")
  expect("${file_OUT}" "its event loop ended\n" "the window closed with its loop ended")

  # Each release goes where its press went; the library releases what the remote computer holds
  # when it is about to lose sight of key-ups, in rows of its own.
  # An ISO keyboard: key codes 10 and 50 reach the remote computer as the keys printed on them.
  run(${WORK}/plain iso ${SCENARIOS}/iso-keyboard.txt)
  expect("${iso_RC}" "^0$" "exit status 0 for iso-keyboard.txt")
  expect("${iso_OUT}" "ISO keyboard \\(keyboard type 205\\)
  down Section +0x100 +press +0x29 Grave +lock 1 +no
  up Section +0x100 +release +0x29 Grave +lock 1 +no
  down Grave +0x100 +press +0x56 ISO Backslash +lock 1 +no
"
         "ISO keys as printed")
  expect("${iso_OUT}" "ANSI keyboard \\(keyboard type 204\\)
  down Section +0x100 +press +0x56 ISO Backslash +lock 1 +no
"
         "ANSI keys as delivered")
  run(${WORK}/plain stuck ${SCENARIOS}/stuck-keys.txt)
  expect("${stuck_RC}" "^0$" "exit status 0 for stuck-keys.txt")
  expect("${stuck_OUT}" "\n  down A +0x100 +press +0x1E A +lock 1 +no\n  \\[viewer\\] setProcessMacMessages\\(4711, false\\)\n  \\[library\\] +release +0x1E A +lock 1\n  up A +0x100 +nothing +yes\n"
         "A released by the library as focus leaves; its key-up to the Mac")
  expect("${stuck_OUT}" "false\\)\n  down Shift +0x20102 +nothing +yes\n  \\[viewer\\] setProcessMacMessages\\(4711, true\\)\n  up Shift +0x100 +nothing +yes\n"
         "Shift held as focus arrives comes up on the Mac")
  expect("${stuck_OUT}" "\n  down Command +0x100108 +nothing +yes\n  up A +0x100108 +release +0x1E A +lock 1 +no\n"
         "A pressed before Command is released to the remote computer")
  expect("${stuck_OUT}" "\n  down Command +0x100108 +nothing +yes\n  \\[viewer\\] setPassthroughEnabled\\(4711, true\\)\n  up Command +0x100 +nothing +yes\n  down Command +0x100108 +press +0x6B Left Windows +lock 1 +no\n  \\[viewer\\] setPassthroughEnabled\\(4711, false\\)\n  up Command +0x100 +release +0x6B Left Windows +lock 1 +no\n"
         "Command comes up where it went down, with pass-through switched both ways")
  expect("${stuck_OUT}" "\n  repeat A +0x100 +press +0x1E A +lock 1 +yes\n  \\[Mac\\] the library's tap timed out[^\n]*\n  repeat A +0x100 +nothing +yes\n  up A +0x100 +nothing +yes\n  \\[remote computer\\] the handler returns\n  \\[Mac\\] the library's tap is on again\n  \\[library\\] +release +0x1E A +lock 1\n  down B +0x100 +press +0x30 B +lock 1 +no\n"
         "A held through a tap time-out: repeats and key-up to the Mac, its release when the tap is back")
  expect("${stuck_OUT}" "secure event input on[^\n]*\n  \\[library\\] +release +0x1E A +lock 1\n  up A +0x100 +nothing +yes\n  down B +0x100 +nothing +yes\n  \\[Mac\\] secure event input off\n  up B +0x100 +nothing +yes\n  down C +0x100 +press +0x2E C +lock 1 +no\n"
         "A released as secure input comes on; keys under it to the Mac")
  expect("${stuck_OUT}" "\nremote computer holds: nothing\nMac holds: nothing\n\nwindow 4711 closed: its event loop ended\n$"
         "nothing held at the end of stuck-keys.txt")

  # The viewer ends its window's event loop with a key held: the remote computer is given its
  # release, and the keys after it go to the Mac.
  file(WRITE ${WORK}/plain/end.txt "down A\nend\nup A\ntype B\n")
  run(${WORK}/plain ended end.txt)
  expect("${ended_RC}" "^0$" "exit status 0 for a scenario that ends the loop")
  expect("${ended_OUT}" "\n  \\[viewer\\] ends the window's event loop [^\n]*\n  \\[library\\] +release +0x1E A +lock 1\n  up A +0x100 +nothing +yes\n  down B +0x100 +nothing +yes\n"
         "the loop's end releases A; its key-up and the keys after it go to the Mac")
  expect("${ended_OUT}" "\nwindow 4711 closed: its event loop ended\n"
         "the window closed once its loop ended")

  # Keys left down: each side's are named in its own terms (the remote computer's by PC key, the
  # Mac's by Mac key), and closing the window releases the remote computer's.
  file(WRITE ${WORK}/plain/held.txt "down RightShift\ndown A\ndown Command\n")
  run(${WORK}/plain held held.txt)
  expect("${held_OUT}" "\nremote computer holds: Right Shift, A\nMac holds: Command\n\nwindow 4711 closed: its event loop ended\n  \\[library\\] +release +0x1E A +lock 1\n  \\[library\\] +release +0x36 Right Shift +lock 1\n$"
         "the keys each side holds, and the releases as the window closes")
elseif(CASE STREQUAL "bad")
  # line of the fault, its text, the message expected
  set(_cases
      "4|down Shfit|unknown key \"Shfit\""
      "3|up Shift|Shift is not down"
      "5|passthrough maybe|\"passthrough\" takes on or off"
      "2|repeat A|A is not down: only a held key repeats")
  foreach(_case IN LISTS _cases)
    string(REPLACE "|" ";" _case "${_case}")
    list(GET _case 0 _line)
    list(GET _case 1 _text)
    list(GET _case 2 _message)
    # Good lines, a comment and a blank line before the fault, and one more after: all count.
    set(_good "type A" "# a comment" "" "down Control" "up Control" "passthrough on")
    math(EXPR _before "${_line} - 1")
    list(SUBLIST _good 0 ${_before} _lines)
    list(APPEND _lines "${_text}" "type B")
    list(JOIN _lines "\n" _file)
    fresh_folder(bad)
    file(WRITE ${WORK}/bad/bad.txt "${_file}\n")
    run(${WORK}/bad bad bad.txt)
    expect("${bad_RC}" "^[1-9][0-9]*$" "a non-zero exit status for line ${_line}")
    string(FIND "${bad_ERR}" "bad.txt:${_line}: ${_message}" _at)
    if(_at LESS 0)
      message("MISSING: the message \"bad.txt:${_line}: ${_message}\"")
      math(EXPR _failures "${_failures} + 1")
    endif()
    expect("${bad_ERR}" "nothing was played" "that nothing was played")
    expect_not("${bad_OUT}" "library version|typed" "output of a session that should not have started")
  endforeach()

  # Files that cannot be read: a plain sentence naming the file as given, never an exception.
  fresh_folder(unreadable)
  file(MAKE_DIRECTORY ${WORK}/unreadable/a-folder)
  string(ASCII 255 _not_utf8)
  file(WRITE ${WORK}/unreadable/latin1.txt "type A # caf${_not_utf8}\n")
  file(WRITE ${WORK}/unreadable/plain.txt "type A\n")
  set(_cases "missing.txt|no such file" "a-folder|it is a folder" "latin1.txt|it is not UTF-8 text"
             "plain.txt/more.txt|not a directory")
  execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _uid STREQUAL "0") # root reads any file
    file(WRITE ${WORK}/unreadable/locked.txt "type A\n")
    file(CHMOD ${WORK}/unreadable/locked.txt PERMISSIONS OWNER_WRITE)
    list(APPEND _cases "locked.txt|permission denied")
  endif()
  foreach(_case IN LISTS _cases)
    string(REPLACE "|" ";" _case "${_case}")
    list(GET _case 0 _file)
    list(GET _case 1 _why)
    run(${WORK}/unreadable unreadable ${_file})
    expect("${unreadable_RC}" "^[1-9][0-9]*$" "a non-zero exit status for ${_file}")
    expect("${unreadable_ERR}" "(^|\n)run-demo: cannot read ${_file}: ${_why}\n$" "the sentence for ${_file}")
    expect_not("${unreadable_ERR}" "Exception|java\\." "an exception's name for ${_file}")
    expect_not("${unreadable_OUT}" "library version" "a session for ${_file}")
  endforeach()
elseif(CASE STREQUAL "script")
  # scripts/demo.sh as a user runs it: from a folder of their own, with a file named from there.
  set(RUNNER /usr/bin/env QVEL_DEMO_BUILD_DIR=${BUILD} ${SCRIPT})
  fresh_folder(script)
  file(MAKE_DIRECTORY ${WORK}/script/mine)
  file(WRITE ${WORK}/script/mine/keys.txt "type A\n")
  run(${WORK}/script script mine/keys.txt)
  expect("${script_RC}" "^0$" "exit status 0 for a file relative to the working folder")
  expect("${script_OUT}" "\n  down A +0x100 +press +0x1E A +lock 1 +no\n" "the file's key played")
  run(${WORK}/script/mine missing no-such-file.txt)
  expect("${missing_RC}" "^[1-9][0-9]*$" "a non-zero exit status for a missing file")
  expect("${missing_ERR}" "run-demo: cannot read no-such-file.txt: no such file\n" "the sentence for a missing file")
  expect_not("${missing_ERR}" "Exception|java\\." "an exception's name for a missing file")
else()
  message(FATAL_ERROR "CASE must be scenarios, bad or script")
endif()

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} check(s) failed")
endif()
