"""The replies of a healthy Bitmain Antminer at 127.0.0.2: its JSON command
port and the pages of its web interface."""

import json

ADDRESS = "127.0.0.2"
VERSION = '{"command":"version"}'
STATS = '{"command":"stats"}'
POOLS = '{"command":"pools"}'
BLINK_STATUS = "/cgi-bin/get_blink_status.cgi"


def bitmain_entries(build):
    pool = f"stratum+tcp://{build['pool_domain']}:3333"
    return [
        {"request": VERSION, "reply": '{"STATUS":[{"STATUS":"S"}],"VERSION":[{"Miner":"Mara fw 1.0","Type":"X"},'
                                      '{"Miner":"test-miner 1.0","Type":"Test S19"}],"id":1}'},
        {"request": STATS, "reply": '{"STATUS":[{"STATUS":"S"}],"STATS":[{"Type":"Test S19"},{"STATS":0,'
                                    '"ID":"BTM_SOC0","Elapsed":3600,"rate_unit":"GH","fan_num":3,"fan1":0,'
                                    '"fan2":5400,"fan3":5520,"temp_pcb1":"40-41-55-56","temp_chip1":"60-61-75-76",'
                                    '"chain_rate1":"13500.5","temp_pcb2":"40--55","chain_rate2":"13400",'
                                    '"chain_rate10":"1.5","temp_chip3":"70-71"}],"id":1}'},
        {"request": POOLS, "reply": json.dumps({"STATUS": [{"STATUS": "S"}], "POOLS": [
            {"URL": "stratum+tcp://other.example:3333", "Priority": 3, "User": "addrB.w2",
             "Has Stratum": True, "Stratum Active": True},
            {"URL": pool, "Priority": 0, "User": "addrA.rig1.x", "Has Stratum": True, "Stratum Active": True},
            {"URL": "u", "Priority": -1, "User": "z", "Has Stratum": True, "Stratum Active": True},
            {"URL": "v", "Priority": 1, "User": "y", "Has Stratum": True, "Stratum Active": False},
        ], "id": 1}, separators=(",", ":"))},
    ]


PAGES = [
    {"target": BLINK_STATUS, "body": '{"blink":true}', "content_type": "application/json"},
    {"target": "/cgi-bin/blink.cgi", "body": "ok"},
    {"target": "/cgi-bin/reboot.cgi", "body": "ok"},
]
