"""The server's locate and restart reach a Whatsminer inside its enciphered
envelope, and the server gets each command's result: success, or code 4 when
the miner refuses the command."""

from remote_helpers import locate_and_restart_login, stop, wait_texts

ADDRESS = "127.0.0.4"
FIRST_SIGN = "4AQUpyBWR1icZOJ9gdwgn1"
BLINK = ('{"cmd":"set_led","color":"red","period":500,"duration":200,"start":0,"token":"%s"}' % FIRST_SIGN)
REBOOT = '{"cmd":"reboot","token":"%s"}' % FIRST_SIGN


def sent(miner, command):
    """Whether the miner got the command; its record follows the reply by a moment."""
    return miner.wait_for(lambda records: command in [r["command"] for r in records]) is not None


def test_locate_and_restart_of_a_whatsminer(brvm_server, fake_whatsminer, oremind):
    server = brvm_server()
    miner = fake_whatsminer(ADDRESS, 4433)
    service = oremind([(ADDRESS, 4433)], plugin="microbt_whatsminer", password="admin")
    locate_and_restart_login(wait_texts(server, 1)[0])

    server.text('{"method":"miner.set.mutable","id":7,"properties":[{"prop_id":100,"value":true}]}')
    assert wait_texts(server, 2)[1] == '{"method":"executed","params":[7,0,"Success"]}'
    assert sent(miner, BLINK)

    server.text('{"method":"miner.call.action","id":8,"action_id":1,"parameters":[]}')
    assert wait_texts(server, 3)[2] == '{"method":"executed","params":[8,0,"Success"]}'
    assert sent(miner, REBOOT)

    # A miner that refuses every envelope carries nothing out.
    miner.mode("refuse")
    server.text('{"method":"miner.set.mutable","id":9,"properties":[{"prop_id":100,"value":true}]}')
    assert wait_texts(server, 4)[3] == '{"method":"executed","params":[9,4,"Plugin request response error"]}'
    stop(service)
