"""The server's commands on the rig's first connection: each one's exact
reply, or none, and what reaches the miner."""

import pytest

from remote_helpers import LED_ON, LED_OFF, RESTART, messages_of, stop, wait_texts

COMMANDS = [
    ('{"method":"miner.set.mutable","id":6,"properties":[{"prop_id":7,"value":true}]}',
     '{"method":"executed","params":[6,9,"Property not found error"]}'),
    ('{"method":"miner.set.mutable","id":7,"properties":[{"prop_id":100,"value":1}]}',
     '{"method":"executed","params":[7,1,"Generic error"]}'),
    ('{"method":"miner.set.mutable","id":15,"properties":[{"prop_id":100,"value":false},{"prop_id":7,"value":true}]}',
     '{"method":"executed","params":[15,9,"Property not found error"]}'),
    ('{"method":"miner.set.mutable","id":14}',
     '{"method":"executed","params":[14,0,"Success"]}'),
    ('{"method":"miner.call.action","id":8,"action_id":1,"parameters":[]}',
     '{"method":"executed","params":[8,0,"Success"]}'),
    ('{"method":"miner.call.action","id":9,"action_id":99,"parameters":[]}',
     '{"method":"executed","params":[9,8,"Action not found error"]}'),
] + [
    (request % n, '{"method":"executed","params":[%d,11,"Not implemented error"]}' % n)
    for n, request in enumerate([
        '{"method":"miner.reset","id":%d,"level":"hard"}',
        '{"method":"mining.set.username","id":%d,"username":"addr2"}',
        '{"method":"mining.set.worker","id":%d,"worker":"rig9"}',
        '{"method":"mining.start","id":%d,"device":"x"}',
        '{"method":"mining.stop","id":%d,"device":"x"}',
        '{"method":"mining.enable","id":%d,"device":"x"}',
        '{"method":"mining.disable","id":%d,"device":"x"}',
    ], start=20)
]

# Texts that get no reply; the last three do not decode.
QUIET = [
    '{"method":"markets","data":["BTC","LTC"]}',
    '{"method":"sma","stable":"[1,2]","data":[[1,"1.5"],[2,"2.5"]]}',
    '{"method":"exchange_rates","data":"{\\"exchanges\\":[{\\"coin\\":\\"BTC\\",\\"x\\":\\"40000\\"}],'
    '\\"exchanges_fiat\\":{\\"USD\\":0.5}}"}',
    '{"method":"balance"}',
    '{"method":"executed","params":[1,0,"x"]}',
]
BAD = [
    "not json",
    '{"method":"foo"}',
    '{"method":"mining.start","id":3.0,"device":"x"}',
]


def test_every_command_gets_its_reply_and_only_the_restart_reaches_the_miner(rig):
    service, server, miner = rig()
    wait_texts(server, 1)
    for count, (request, reply) in enumerate(COMMANDS, start=2):
        server.text(request)
        assert wait_texts(server, count)[-1] == reply, request

    errors = messages_of(service, "error")
    assert "Property id: 7 not found!" in errors
    assert "bad any_cast" in errors
    assert "Action id: 99 not found!" in errors
    assert miner.wait_for(lambda r: any(x["received"] == RESTART for x in r)) is not None
    received = [r["received"] for r in miner.records()]
    assert received.count(RESTART) == 1
    assert LED_ON not in received and LED_OFF not in received
    stop(service)


@pytest.mark.parametrize("texts, decode_errors", [(QUIET, 0), (BAD, 3)], ids=["valid", "undecodable"])
def test_texts_without_an_answer_get_none_and_the_connection_stays(rig, texts, decode_errors):
    service, server, _ = rig()
    wait_texts(server, 1)
    for text in texts:
        server.text(text)
    # The next command is the next thing answered.
    server.text('{"method":"miner.reset","id":40,"level":"soft"}')
    sent = wait_texts(server, 2)
    assert sent[1] == '{"method":"executed","params":[40,11,"Not implemented error"]}'
    assert server.connections()[0]["open"]

    errors = messages_of(service, "error")
    assert errors.count("Message decode error: Decoder error") == decode_errors
    if decode_errors:
        debug = messages_of(service, "debug")
        assert "Message parse error" in errors
        assert errors.index("Message parse error") < errors.index("Message decode error: Decoder error")
        assert "Decoding error: Unsupported method type: 'foo'" in debug
        assert "Decoding error: Invalid type for id: id" in debug
    stop(service)
