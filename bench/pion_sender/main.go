// Command pion_sender is the reference sender of the frames benchmark: it stands where
// the bridge stands, reads the same host lines on its standard input and answers with
// the same event lines, but its connections are pion's. It exists to be measured beside
// the bridge, not to replace it: it answers offers at once (no settle), logs nothing,
// and acknowledges nothing of its own.
//
// Lines it reads (one JSON object each):
//
//	{"cmd":"rtc","kind":"offer","sdp":s,"from":id}        answer the phone's offer
//	{"cmd":"rtc","kind":"candidate","candidate":c,"from":id}
//	{"cmd":"frame","frame":F}                             F's text to every open "frames"
//	{"cmd":"quit"}                                        close everything and exit
//
// Lines it writes:
//
//	{"ev":"rtc","kind":"answer","peer":id,"sdp":s}
//	{"candidate":c,"ev":"rtc","kind":"candidate","peer":id}
//	{"active":true,"ev":"p2p_state","phone":id}            the phone's "frames" opened
//	{"data":v,"ev":"input"}                                a JSON value the phone sent on "ctl"
//
// pion answers every phone's offer as if it allowed 65,536-byte messages at most, and
// refuses to send anything longer: each association's limit is raised to the phone's
// a=max-message-size by reaching into pion's SCTP transport (see raiseMaxMessageSize).
//
// Build it in GOPATH mode against Debian's pion packages, like the pion phone
// (bench/frames_bench.py does).
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"reflect"
	"regexp"
	"strconv"
	"sync"
	"unsafe"

	"github.com/pion/ice/v2"
	"github.com/pion/sctp"
	"github.com/pion/webrtc/v3"
)

var outMu sync.Mutex

// emit writes one event line; Go writes a map's keys in sorted order, as the bridge does.
func emit(v map[string]interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		fmt.Fprintf(os.Stderr, "pion_sender: %v\n", err)
		return
	}
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(b, '\n'))
}

// phone is one connection. frames is set once its "frames" channel is open.
type phone struct {
	id     string
	pc     *webrtc.PeerConnection
	frames *webrtc.DataChannel
}

type sender struct {
	api *webrtc.API

	mu     sync.Mutex
	phones map[string]*phone
	held   map[string][]string // candidates that came before their phone's offer
}

var maxMessageLine = regexp.MustCompile(`(?m)^a=max-message-size:(\d+)\r?$`)

// remoteMaxMessageSize is what the phone's offer allows, or pion's own 65,536 when it
// says nothing.
func remoteMaxMessageSize(sdp string) uint32 {
	m := maxMessageLine.FindStringSubmatch(sdp)
	if m == nil {
		return 65536
	}
	n, err := strconv.ParseUint(m[1], 10, 32)
	if err != nil || n == 0 {
		return 65536
	}
	return uint32(n)
}

// raiseMaxMessageSize sets the SCTP association's send limit, which this pion version
// fixes at 65,536 whatever the phone declared. The association is an unexported field
// of the SCTP transport; it is set once the transport has started, which has happened
// by the time a channel opens.
func raiseMaxMessageSize(t *webrtc.SCTPTransport, size uint32) error {
	f := reflect.ValueOf(t).Elem().FieldByName("sctpAssociation")
	if !f.IsValid() {
		return fmt.Errorf("no sctpAssociation field in this pion")
	}
	a := *(**sctp.Association)(unsafe.Pointer(f.UnsafeAddr()))
	if a == nil {
		return fmt.Errorf("no SCTP association yet")
	}
	a.SetMaxMessageSize(size)
	return nil
}

func (s *sender) offer(id, sdp string) {
	s.mu.Lock()
	old := s.phones[id]
	delete(s.phones, id)
	held := s.held[id]
	delete(s.held, id)
	s.mu.Unlock()
	if old != nil {
		old.pc.Close()
	}

	pc, err := s.api.NewPeerConnection(webrtc.Configuration{ICEServers: []webrtc.ICEServer{}})
	if err != nil {
		fmt.Fprintf(os.Stderr, "pion_sender: peer connection: %v\n", err)
		return
	}
	p := &phone{id: id, pc: pc}
	limit := remoteMaxMessageSize(sdp)

	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			return // the end of gathering is not announced
		}
		emit(map[string]interface{}{"ev": "rtc", "kind": "candidate", "peer": id,
			"candidate": c.ToJSON().Candidate})
	})
	pc.OnDataChannel(func(dc *webrtc.DataChannel) {
		switch dc.Label() {
		case "frames":
			dc.OnOpen(func() {
				if err := raiseMaxMessageSize(pc.SCTP(), limit); err != nil {
					fmt.Fprintf(os.Stderr, "pion_sender: %s: %v\n", id, err)
				}
				s.mu.Lock()
				p.frames = dc
				s.mu.Unlock()
				emit(map[string]interface{}{"active": true, "ev": "p2p_state", "phone": id})
			})
		case "ctl":
			dc.OnMessage(func(m webrtc.DataChannelMessage) {
				v := bytes.TrimSpace(m.Data)
				if len(v) == 0 || !json.Valid(v) {
					return
				}
				emit(map[string]interface{}{"data": json.RawMessage(v), "ev": "input"})
			})
		}
	})

	if err := pc.SetRemoteDescription(webrtc.SessionDescription{
		Type: webrtc.SDPTypeOffer, SDP: sdp}); err != nil {
		fmt.Fprintf(os.Stderr, "pion_sender: %s: offer: %v\n", id, err)
		pc.Close()
		return
	}
	answer, err := pc.CreateAnswer(nil)
	if err == nil {
		err = pc.SetLocalDescription(answer)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "pion_sender: %s: answer: %v\n", id, err)
		pc.Close()
		return
	}
	s.mu.Lock()
	s.phones[id] = p
	s.mu.Unlock()
	emit(map[string]interface{}{"ev": "rtc", "kind": "answer", "peer": id,
		"sdp": pc.LocalDescription().SDP})
	for _, c := range held {
		s.candidate(id, c)
	}
}

func (s *sender) candidate(id, c string) {
	s.mu.Lock()
	p := s.phones[id]
	if p == nil {
		s.held[id] = append(s.held[id], c)
	}
	s.mu.Unlock()
	if p == nil {
		return
	}
	if err := p.pc.AddICECandidate(webrtc.ICECandidateInit{Candidate: c}); err != nil {
		fmt.Fprintf(os.Stderr, "pion_sender: %s: candidate %q: %v\n", id, c, err)
	}
}

// frame sends the frame's text as one text message to every phone whose "frames" is open.
func (s *sender) frame(text string) {
	s.mu.Lock()
	targets := make([]*webrtc.DataChannel, 0, len(s.phones))
	for _, p := range s.phones {
		if p.frames != nil {
			targets = append(targets, p.frames)
		}
	}
	s.mu.Unlock()
	for _, dc := range targets {
		if err := dc.SendText(text); err != nil {
			fmt.Fprintf(os.Stderr, "pion_sender: frame: %v\n", err)
		}
	}
}

func (s *sender) close() {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, p := range s.phones {
		p.pc.Close()
	}
}

var framePrefix = []byte(`{"cmd":"frame","frame":`)

func main() {
	se := webrtc.SettingEngine{}
	// No multicast from the host; plain UDP host candidates, like the test phones.
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4, webrtc.NetworkTypeUDP6})
	s := &sender{api: webrtc.NewAPI(webrtc.WithSettingEngine(se)),
		phones: map[string]*phone{}, held: map[string][]string{}}
	defer s.close()

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<16), 1<<22)
	for in.Scan() {
		line := bytes.TrimSpace(in.Bytes())
		// Frame lines as the benchmark writes them are cut, not decoded: decoding a
		// 200 KB value would add to this sender's CPU what the bridge does in its own
		// way, and the figure is meant to be pion's sending.
		if bytes.HasPrefix(line, framePrefix) && bytes.HasSuffix(line, []byte("}")) {
			s.frame(string(line[len(framePrefix) : len(line)-1]))
			continue
		}
		var cmd struct {
			Cmd       string          `json:"cmd"`
			Kind      string          `json:"kind"`
			SDP       string          `json:"sdp"`
			Candidate string          `json:"candidate"`
			From      string          `json:"from"`
			Frame     json.RawMessage `json:"frame"`
		}
		if err := json.Unmarshal(line, &cmd); err != nil {
			continue
		}
		switch {
		case cmd.Cmd == "quit":
			return
		case cmd.Cmd == "frame":
			s.frame(string(cmd.Frame))
		case cmd.Cmd == "rtc" && cmd.Kind == "offer":
			s.offer(cmd.From, cmd.SDP)
		case cmd.Cmd == "rtc" && cmd.Kind == "candidate":
			s.candidate(cmd.From, cmd.Candidate)
		}
	}
}
