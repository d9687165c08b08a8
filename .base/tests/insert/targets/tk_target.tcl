# An insertion target on Tk (not on the accessibility bus): one entry. Prints "ready" once it has the focus and
# "text <hex of the UTF-8 text>" after every change.
wm title . "tk-target"
set value ""
entry .e -textvariable value -width 60
pack .e
proc report {args} {
    global value
    binary scan [encoding convertto utf-8 $value] H* hex
    puts "text $hex"
    flush stdout
}
trace add variable value write report
after 300 {
    focus -force .e
    puts "ready"
    flush stdout
}
