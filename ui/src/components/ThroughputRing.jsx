import { ArrowUp } from 'lucide-preact';
import { colorOf } from '../colors.js';
import { formatRate } from '../format.js';
import { CIRCUMFERENCE, RING_BOX, RING_RADIUS, RING_STROKE, arcLayout } from '../ring.js';
import { Dot } from './Dot.jsx';
import { RingCentre } from './RingCentre.jsx';

// One arc per link sized by its share of the traffic, the total receive rate
// in the middle, and a legend with each link's rate and share.
export function ThroughputRing({ links, colors, rxRate, txRate }) {
  const arcs = arcLayout(links.map((link) => link.share));
  const centre = RING_BOX / 2;
  return (
    <div class="ring-block">
      <div class="ring">
        <svg width={RING_BOX} height={RING_BOX} viewBox={`0 0 ${RING_BOX} ${RING_BOX}`} aria-hidden="true">
          <g transform={`rotate(-90 ${centre} ${centre})`}>
            <circle cx={centre} cy={centre} r={RING_RADIUS} class="ring-track" stroke-width={RING_STROKE} />
            {links.map((link, i) => (
              <circle
                key={link.id}
                class="ring-arc"
                data-link={link.id}
                cx={centre}
                cy={centre}
                r={RING_RADIUS}
                stroke-width={RING_STROKE}
                style={{
                  stroke: colorOf(colors, link.id),
                  strokeDasharray: `${arcs[i].length} ${CIRCUMFERENCE}`,
                  strokeDashoffset: `${-arcs[i].offset}`,
                }}
              />
            ))}
          </g>
        </svg>
        <RingCentre rate={rxRate} />
      </div>
      <ul class="legend">
        {links.map((link) => (
          <li key={link.id} class="legend-entry">
            <div class="legend-label one-line">
              <Dot color={colorOf(colors, link.id)} />
              <span class="one-line">{link.name}</span>
            </div>
            <div class="legend-figures">
              <span class="legend-rate tabular">{formatRate(link.rxRate)}</span>
              <span class="muted">{link.share}%</span>
            </div>
          </li>
        ))}
        <li class="legend-upload muted">
          <ArrowUp size={12} />
          <span class="tabular">{formatRate(txRate)} upload</span>
        </li>
      </ul>
    </div>
  );
}
